/*
 * Drives the scripted HTTP fake over real loopback sockets and checks what it answers, what it
 * records and how it starts and stops. A test scripts a route, sends raw request text with
 * raw_exchange, then compares the raw answer and searches the recorded JSON. Requests carry
 * Connection: close so that each exchange ends with the connection.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using cloud::testing::FakePlatform;
using cloud::testing::raw_exchange;

TEST(FakePlatform, AnswersAScriptedRouteAndRecordsTheRawRequest) {
  FakePlatform fake;
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));
  // The two headers differ only in case, so the answer shows that the fake neither merges,
  // reorders nor respells them.
  fake.script(R"({"method":"POST","path":"/v1/echo","responses":[
      {"status":202,"headers":[["X-Trace","t1"],["x-trace","t2"]],"body":"done"}]})");

  // The route matches on the path without the query, while the recorded target must keep the query
  // and its %2F undecoded. The body is the 3 bytes "ab\n", which is YWIK in base64.
  std::string answer = raw_exchange("127.0.0.1", fake.port(),
                                    "POST /v1/echo?a=%2Fb HTTP/1.1\r\nHost: h\r\n"
                                    "X-MiXed: v\r\nContent-Length: 3\r\nConnection: close\r\n\r\nab\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 202 Accepted\r\nX-Trace: t1\r\nx-trace: t2\r\nContent-Length: 4\r\n\r\ndone");

  std::string recorded = fake.requests_json();
  EXPECT_NE(recorded.find(R"("method":"POST","target":"/v1/echo?a=%2Fb","version":"HTTP/1.1")"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find(R"(["Host","h"],["X-MiXed","v"],["Content-Length","3"])"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find(R"("body_b64":"YWIK")"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(R"("local_host":"127.0.0.1")"), std::string::npos) << recorded;
  EXPECT_NE(fake.connections_json().find(R"("closed_by":"server")"), std::string::npos);

  // Resetting drops the scripted routes along with the records, so the path answered above now
  // gives 404.
  fake.reset();
  EXPECT_EQ(fake.requests_json(), "[]");
  EXPECT_EQ(raw_exchange("127.0.0.1", fake.port(), "GET /v1/echo HTTP/1.1\r\nConnection: close\r\n\r\n")
                .substr(0, 22),
            "HTTP/1.1 404 Not Found");
}

TEST(FakePlatform, ListensOnTwoHostsWithOnePort) {
  auto fake = FakePlatform::on_two_hosts();
  fake.script(R"({"method":"GET","path":"/h","responses":[{"body":"ok"}]})");
  EXPECT_EQ(fake.base_url("127.0.0.2"), "http://127.0.0.2:" + std::to_string(fake.port()));
  std::string answer =
      raw_exchange("127.0.0.2", fake.port(), "GET /h HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(fake.requests_json().find(R"("local_host":"127.0.0.2")"), std::string::npos);
}

TEST(FakePlatform, RefusedScriptThrowsAndSinceSkipsEarlierRequests) {
  FakePlatform fake;
  // The misspelt key must be refused when the script is loaded, not ignored. The fake has to stay
  // usable afterwards, since the same one takes the next two requests.
  EXPECT_THROW(fake.script(R"({"method":"GET","path":"/x","responses":[{"stauts":1}]})"),
               std::runtime_error);
  for (const char* path : {"/one", "/two"})
    raw_exchange("127.0.0.1", fake.port(),
                 std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The argument skips that many requests from the start, so 1 leaves out /one and keeps /two.
  std::string later = fake.requests_json(1);
  EXPECT_EQ(later.find("/one"), std::string::npos) << later;
  EXPECT_NE(later.find("/two"), std::string::npos) << later;
}

TEST(FakePlatform, DestructorStopsTheChild) {
  int port = 0;
  {
    // The inner scope runs the destructor before the connection attempt, and the port is copied
    // out because the object is gone by then.
    FakePlatform fake;
    port = fake.port();
  }
  EXPECT_THROW(cloud::testing::connect_tcp("127.0.0.1", port), std::runtime_error);
}
