/*
 * Checks the one-line text given to execution-history commands and the errors built from it. A
 * replay mismatch puts two such texts into its message, so their exact form shows up in what is
 * reported. The error tests then add context around a message and check which accessor returns the
 * outermost text, which returns the whole chain, and which still finds the mismatch inside.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/command_text.h"

using namespace cloud::agent;

TEST(CommandText, WritesEveryRecordOnOneLine) {
  // Holds one argument of each kind. The data bytes are printed as numbers, so "hi" becomes [104,
  // 105] in the expected text.
  const FunctionCall call{"c1",
                          {DataArgument{Bytes{"hi"}, Bytes{}, "application/octet-stream"}, FunctionRunOutputArgument{"c0"}},
                          "f",
                          Bytes{},
                          std::nullopt};
  struct Case {
    ExecutionHistoryCommand command;
    std::string text;
  };
  // Strings are quoted and escaped, but an apostrophe and the two-byte é stay as they are. Strings
  // containing a zero byte are built with an explicit length, 7 and 2 here, since a plain literal
  // would end at that byte. An unset timeout prints None, while a timeout of 0 prints Some(0), so
  // the two remain distinct.
  const Case cases[] = {
      {RequestStateCommand{StateGet{"k"}}, R"(RequestState { operation: Get { key: "k" } })"},
      {RequestStateCommand{StateSet{"a\"b\n\\", "djE="}},
       R"(RequestState { operation: Set { key: "a\"b\n\\", value_base64: "djE=" } })"},
      {RequestStateCommand{StateGet{std::string("\t\r\0\x01'\xc3\xa9", 7)}},
       R"(RequestState { operation: Get { key: "\t\r\0\u{1}'é" } })"},
      {FunctionCallCommand{GraphUpdates{{}, "c1"}, std::nullopt},
       R"(FunctionCall { updates: GraphUpdates { operations: [], output_function_call_id: "c1" }, timeout_ms: None })"},
      {FunctionCallCommand{GraphUpdates{{FunctionCallOperation{call}}, "c1"}, 30000},
       R"(FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { function_call_id: "c1", )"
       R"(inputs: [Data { data: [104, 105], metadata: [], content_type: "application/octet-stream" }, )"
       R"(FunctionRunOutput { function_call_id: "c0" }], function_name: "f", call_metadata: [], )"
       R"(parent_function_call_id: None } }], output_function_call_id: "c1" }, timeout_ms: Some(30000) })"},
      {FunctionCallCommand{GraphUpdates{{ReduceComputeOperation{ReduceOperation{"r", {}, "g", Bytes{std::string("\0\xff", 2)}}},
                                         FunctionCallOperation{FunctionCall{"c", {}, "f", Bytes{"m"}, "p"}}},
                                        "r"},
                           0},
       R"(FunctionCall { updates: GraphUpdates { operations: [Reduce { operation: ReduceOperation { function_call_id: "r", )"
       R"(collection: [], function_name: "g", call_metadata: [0, 255] } }, FunctionCall { call: FunctionCall { )"
       R"(function_call_id: "c", inputs: [], function_name: "f", call_metadata: [109], parent_function_call_id: Some("p") } }], )"
       R"(output_function_call_id: "r" }, timeout_ms: Some(0) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_text(c.command), c.text);
    // The row whose key contains a real newline is the one that puts this to the test: it must
    // come out as a backslash and n.
    EXPECT_EQ(command_text(c.command).find('\n'), std::string::npos);
  }
}

TEST(ReplayMismatch, CarriesItsMessageAndIsRecognisedWhenPassedOn) {
  // The arguments are the sequence number, the expected command and then the observed one;
  // swapping the last two would reverse the meaning of the message.
  const AgentError e = replay_mismatch(3, RequestStateCommand{StateSet{"k", "YQ=="}}, RequestStateCommand{StateSet{"k", "Yg=="}});
  const std::string message =
      R"(deterministic replay mismatch at execution-history sequence 3: expected RequestState { operation: Set { key: "k", )"
      R"(value_base64: "YQ==" } }, observed RequestState { operation: Set { key: "k", value_base64: "Yg==" } })";
  EXPECT_EQ(e.text(), message);
  EXPECT_EQ(e.full_text(), message);
  ASSERT_NE(e.replay_mismatch_message(), nullptr);
  EXPECT_EQ(*e.replay_mismatch_message(), message);
  // The debug form names the kind of error and escapes the message, so the inner quote gains a
  // backslash.
  EXPECT_EQ(AgentError::replay_mismatch("a\"b").debug_text(), R"(ReplayEventHistoryMismatch("a\"b"))");

  // Works on a copy, so e keeps its own text. The added context goes in front of the full text,
  // but the mismatch accessor still returns the original message without it.
  AgentError passed = AgentError(e).with_context("handle runner output");
  ASSERT_NE(passed.replay_mismatch_message(), nullptr);
  EXPECT_EQ(*passed.replay_mismatch_message(), message);
  EXPECT_EQ(passed.full_text(), "handle runner output: " + message);
  // Recognition depends on how the error was made, not on its wording: the same text as a plain
  // message is no mismatch.
  EXPECT_EQ(AgentError::message(message).replay_mismatch_message(), nullptr);
}

TEST(AgentError, PlainTextIsTheOutermostAndFullTextTheChain) {
  // Each added context becomes the new outermost layer, so the one added last is what text returns
  // and what the chain starts with.
  const AgentError e = AgentError::message("connection refused").with_context("send request").with_context("resolve secrets");
  EXPECT_EQ(e.text(), "resolve secrets");
  EXPECT_EQ(e.full_text(), "resolve secrets: send request: connection refused");
  EXPECT_EQ(AgentError::message("").with_context("outer").full_text(), "outer: ");
}
