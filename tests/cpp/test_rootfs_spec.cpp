// The builder's spec file, the completion request read from its metadata,
// the disk-size conversions, and credential helpers that misbehave.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_platform.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "images/registry_credentials.h"
#include "images/builder_sandbox/rootfs_spec.h"
#include "images/builder_sandbox/sandbox_images.h"
#include "special_files.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

json::Value parse(std::string_view text) {
  auto v = json::parse(text, json::ObjectOrder::Sorted);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  return std::move(*r);
}

PreparedSandboxTemplateBuild prepared(std::string kind, std::optional<std::string> uri,
                                      std::optional<PreparedRootfsParent> parent = std::nullopt) {
  PreparedSandboxTemplateBuild p;
  p.build_id = "b";
  p.snapshot_id = "prep-snap";
  p.snapshot_uri = std::move(uri);
  p.rootfs_node_kind = std::move(kind);
  p.parent = std::move(parent);
  return p;
}

TEST(DiskSizes, Conversions) {
  EXPECT_EQ(*disk_mb_to_bytes(2048), 2147483648ull);
  EXPECT_EQ(*disk_mb_to_bytes(17592186044415ull), 17592186044415ull * 1048576);
  EXPECT_EQ(disk_mb_to_bytes(17592186044416ull).error().text(),
            "--disk_mb is too large to convert to bytes");
  const std::pair<std::uint64_t, std::uint64_t> mib[] = {
      {0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {18446744073708503040ull, 17592186044415ull}};
  for (const auto& [bytes, want] : mib) EXPECT_EQ(*rootfs_disk_bytes_to_megabytes(bytes), want);
  EXPECT_EQ(rootfs_disk_bytes_to_megabytes(18446744073708503041ull).error().text(),
            "rootfsDiskBytes is too large to convert to megabytes");
}

TEST(RootfsSpec, MembersOfTheLocalBuild) {
  DockerfilePlan plan;
  plan.dockerfile_text = "FROM a\n";
  plan.base_image = "a";
  const json::Value spec = parse(R"({"z":1,"dockerfile":"old","parent":null})");
  auto built = build_rootfs_spec(spec, std::nullopt, plan, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(built);
  EXPECT_EQ(json::to_string(*built),
            R"({"baseImage":"a","contextDir":"/var/lib/quillmarsh/rootfs-builder/build/context",)"
            R"("dockerfile":"FROM a\n","parent":null,"rootfsDiskBytes":10737418240,"z":1})");
  plan.import_image_reference = "a";
  PreparedRootfsParent parent{"m", 77};
  built = build_rootfs_spec(spec, parent, plan, std::nullopt, std::string(R"({"auths":{}})"), true);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->find("rootfsDiskBytes")->as_u64(), 77u);
  EXPECT_EQ(built->find("importImageReference")->as_string(), "a");
  EXPECT_EQ(built->find("dockerConfigJson")->as_string(), R"({"auths":{}})");
  EXPECT_TRUE(built->find("dockerCompat")->as_bool());
  EXPECT_EQ(build_rootfs_spec(spec, parent, plan, 2048, std::nullopt, false)
                ->find("rootfsDiskBytes")->as_u64(),
            2147483648u);
  parent.rootfs_disk_bytes.reset();
  EXPECT_EQ(build_rootfs_spec(spec, parent, plan, std::nullopt, std::nullopt, false).error().text(),
            "platform API did not return parent rootfsDiskBytes for diff build; pass --disk_mb "
            "explicitly or update Platform API");
  EXPECT_EQ(build_rootfs_spec(parse("[1]"), std::nullopt, plan, std::nullopt, std::nullopt, false)
                .error().text(),
            "platform API returned a non-object rootfs build spec");
}

TEST(RootfsSpec, SignedUploadGrant) {
  json::Value spec = parse(R"({"a":1})");
  EXPECT_EQ(attach_signed_upload(spec, parse(R"({"uri":42})")).error().text(),
            "dataplane signed upload response is missing uri");
  EXPECT_EQ(attach_signed_upload(spec, parse(R"(["x"])")).error().text(),
            "dataplane signed upload response is missing uri");
  json::Value not_object = parse("[]");
  EXPECT_EQ(attach_signed_upload(not_object, parse(R"({"uri":"u"})")).error().text(),
            "prepared spec is not a JSON object");
  EXPECT_EQ(*attach_signed_upload(spec, parse(R"({"uri":"u","x":true})")), "u");
  EXPECT_EQ(json::to_string(spec), R"({"a":1,"snapshotUri":"u","upload":{"uri":"u","x":true}})");
}

TEST(RootfsMetadata, CompletionFromMetadata) {
  struct Case {
    const char* what;
    PreparedSandboxTemplateBuild prep;
    const char* metadata;
    std::optional<std::string> signed_uri;
    const char* want;  // the request as JSON, or the failure text
  };
  const PreparedRootfsParent parent{"parent-manifest", std::nullopt};
  const Case cases[] = {
      {"snake_case wins over camelCase", prepared("base", std::nullopt),
       R"({"snapshot_id":"s1","snapshotId":"s2","snapshot_uri":"u","snapshot_format_version":"v",)"
       R"("snapshot_size_bytes":5,"rootfs_disk_bytes":"+6"})",
       std::nullopt,
       R"({"snapshotId":"s1","snapshotUri":"u","snapshotFormatVersion":"v","snapshotSizeBytes":5,)"
       R"("rootfsDiskBytes":6,"rootfsNodeKind":"base"})"},
      {"a non-text snake member takes the default", prepared("base", "prep-uri"),
       R"({"snapshot_id":5,"snapshotId":"s2","snapshotFormatVersion":"v","snapshotSizeBytes":1,)"
       R"("rootfsDiskBytes":2})",
       std::nullopt,
       R"({"snapshotId":"prep-snap","snapshotUri":"prep-uri","snapshotFormatVersion":"v",)"
       R"("snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"base"})"},
      {"a bad snake number is not rescued", prepared("base", "u"),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":-1,"snapshotSizeBytes":3,)"
       R"("rootfs_disk_bytes":1})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
      {"refused number forms", prepared("base", "u"),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":"1e3","rootfs_disk_bytes":1})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
      {"fractions are refused", prepared("base", "u"),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":1.5,"rootfs_disk_bytes":1})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
      {"an array gives nothing", prepared("base", "u"), "[1,2]", std::nullopt,
       "rootfs builder metadata is missing snapshot_format_version"},
      {"the signed uri when the metadata has none", prepared("base", std::nullopt),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":1,"rootfs_disk_bytes":2})",
       std::string("signed"),
       R"({"snapshotId":"prep-snap","snapshotUri":"signed","snapshotFormatVersion":"v",)"
       R"("snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"base"})"},
      {"a differing uri fails", prepared("base", std::nullopt), R"({"snapshotUri":"other"})",
       std::string("signed"),
       "rootfs builder metadata snapshot_uri other did not match dataplane signed uri signed"},
      {"no uri anywhere", prepared("base", std::nullopt), R"({"snapshot_format_version":"v"})",
       std::nullopt, "rootfs build completed without snapshot_uri"},
      {"a diff build takes the parent's manifest", prepared("diff", "u", parent),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":1,"rootfs_disk_bytes":2})",
       std::nullopt,
       R"({"snapshotId":"prep-snap","snapshotUri":"u","snapshotFormatVersion":"v",)"
       R"("snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"diff",)"
       R"("parentManifestUri":"parent-manifest"})"},
      {"a diff build without any manifest", prepared("diff", "u"), "{}", std::nullopt,
       "rootfs diff build completed without parent_manifest_uri"},
      {"a base build keeps a given manifest", prepared("base", "u"),
       R"({"parent_manifest_uri":"pm","snapshot_format_version":"v","snapshot_size_bytes":1,)"
       R"("rootfs_disk_bytes":2})",
       std::nullopt,
       R"({"snapshotId":"prep-snap","snapshotUri":"u","snapshotFormatVersion":"v",)"
       R"("snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"base","parentManifestUri":"pm"})"},
      {"content-addressed streaming", prepared("base", "u"),
       R"({"rootfs_format":"cas-streaming","image_size_bytes":9,"rootfs_disk_bytes":1})",
       std::nullopt,
       R"({"snapshotId":"prep-snap","snapshotUri":"u",)"
       R"("snapshotFormatVersion":"content_addressed_streaming_v1","snapshotSizeBytes":9,)"
       R"("rootfsDiskBytes":1234,"rootfsNodeKind":"base","rootfsFormat":"cas-streaming"})"},
      {"any other format is the ordinary one", prepared("base", "u"),
       R"({"rootfsFormat":"CAS-streaming","snapshot_format_version":"v","snapshot_size_bytes":1,)"
       R"("rootfs_disk_bytes":2})",
       std::nullopt,
       R"({"snapshotId":"prep-snap","snapshotUri":"u","snapshotFormatVersion":"v",)"
       R"("snapshotSizeBytes":1,"rootfsDiskBytes":2,"rootfsNodeKind":"base"})"},
      {"above 64 bits", prepared("base", "u"),
       R"({"snapshot_format_version":"v","snapshot_size_bytes":"18446744073709551616",)"
       R"("rootfs_disk_bytes":1})",
       std::nullopt, "rootfs builder metadata is missing numeric snapshot_size_bytes"},
  };
  for (const auto& c : cases) {
    auto got = parse_rootfs_builder_metadata(c.prep, parse(c.metadata), c.signed_uri, 1234);
    EXPECT_EQ(got ? encode_complete_request(*got) : got.error().text(), c.want) << c.what;
  }
}

TEST(TemplateBuilds, PathsOfScopes) {
  ImageServiceAccess access;
  EXPECT_EQ(*sandbox_template_builds_path(access), "/platform/v1/sandbox-template-builds");
  access.organization_id = "o/1";
  EXPECT_EQ(sandbox_template_builds_path(access).error().text(),
            "Sandbox image build scope is incomplete");
  access.project_id = "..";
  EXPECT_EQ(*sandbox_template_builds_path(access),
            "/platform/v1/organizations/o%2F1/projects/%2E%2E/sandbox-template-builds");
}

class SignFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }
  SandboxProxyClient proxy() {
    auto transport = build_http_transport(HttpTransportConfig(fake_->base_url()));
    EXPECT_TRUE(transport);
    return SandboxProxyClient{*transport, "sb.local", std::nullopt, "sb"};
  }
  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* SignFake::fake_ = nullptr;

TEST_F(SignFake, OnlyRemoteSnapshotsOfAdditionalImagesAreSigned) {
  fake_->script(R"({"method":"POST","path":"/api/v1/blob/sign","responses":[)"
                R"({"json":{"g":1}},{"json":{"g":2}}]})");
  json::Value spec = parse(
      R"({"additionalLocalImages":[{"snapshotUri":"file:///x"},{"snapshotUri":"s3://a"},)"
      R"({"snapshotUri":"s3://b","download":{}},7,{"snapshotUri":""},{"snapshotUri":3}]})");
  auto client = proxy();
  ASSERT_TRUE(run(check_additional_local_images(client, spec)));
  EXPECT_EQ(json::to_string(spec),
            R"({"additionalLocalImages":[{"snapshotUri":"file:///x"},)"
            R"({"download":{"g":1},"snapshotUri":"s3://a"},{"download":{},"snapshotUri":"s3://b"},7,)"
            R"({"download":{"g":2},"snapshotUri":""},{"snapshotUri":3}]})");
  auto reqs = json::parse(fake_->requests_json());
  ASSERT_EQ(reqs->as_array().size(), 2u);
}

TEST_F(SignFake, ParentManifestDownload) {
  fake_->script(R"({"method":"POST","path":"/api/v1/blob/sign","responses":[{"json":{"g":1}}]})");
  auto client = proxy();
  json::Value spec = parse(R"({"parent":{"parentManifestUri":"m"}})");
  ASSERT_TRUE(run(validate_prepared_spec(client, PreparedRootfsParent{"m", 1}, spec)));
  EXPECT_EQ(json::to_string(spec), R"({"parent":{"download":{"g":1},"parentManifestUri":"m"}})");
  json::Value flat = parse(R"({"parent":null})");
  EXPECT_EQ(run(validate_prepared_spec(client, PreparedRootfsParent{"m", 1}, flat)).error().text(),
            "prepared parent is not a JSON object");
  json::Value none = parse("{}");
  fake_->reset();
  ASSERT_TRUE(run(validate_prepared_spec(client, std::nullopt, none)));
  EXPECT_EQ(fake_->requests_json(), "[]");
}

// --- Credential helpers that misbehave.

class HelperDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cred-helpers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void helper(const std::string& name, const std::string& body) {
    auto path = dir_ / ("docker-credential-" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(HelperDir, RunawayAndSilentHelpersGiveNothing) {
  helper("slow", "sleep 30\n");
  helper("deaf", "echo '{\"Username\":\"u\",\"Secret\":\"s\"}'\n");  // never reads stdin
  helper("noisy", "cat >/dev/null; echo oops >&2; echo '{\"Username\":\"u\",\"Secret\":\"s\"}'\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_credential_helper("slow", "r", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string big(1 << 20, 'r');  // more than a pipe holds
  auto deaf = run_credential_helper("deaf", big);
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->username, "u");
  auto noisy = run_credential_helper("noisy", "r");
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->secret.view(), "s");
  for (const char* refused : {"", "../noisy", "a/b"}) EXPECT_FALSE(run_credential_helper(refused, "r")) << refused;
  EXPECT_FALSE(run_credential_helper(std::string_view("noisy\0x", 7), "r"));
  EXPECT_FALSE(run_credential_helper("absent-helper", "r"));
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: gone, or a zombie that its adopter has not reaped yet.
bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

// A helper that answers, closes its output and lingers (with a child of its
// own) is held to the limit all the same: it and its group are killed and
// reaped, and its registry is left out while the others are forwarded.
TEST_F(HelperDir, AHelperThatLingersAfterItsAnswerIsLeftOutAtTheLimit) {
  const std::string pids = (dir_ / "pids").string();
  helper("linger",
         "cat >/dev/null; echo '{\"Username\":\"u\",\"Secret\":\"s\"}'; exec >&- 2>&-\n"
         "sleep 20 & echo \"$$ $!\" >" + pids + "; wait\n");
  std::ofstream(dir_ / "config.json")
      << R"({"auths":{"a.example":{},"z.example":{"auth":"dTpw"}},"credsStore":"linger"})";
  const std::string dir = dir_.string();
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_CONFIG") return dir;
    return std::nullopt;
  };
  const auto start = std::chrono::steady_clock::now();
  auto doc = collect_registry_credentials(env, std::chrono::milliseconds(400));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->view(), R"({"auths":{"z.example":{"auth":"dTpw"}}})");
  pid_t helper_pid = 0, child_pid = 0;
  std::ifstream(pids) >> helper_pid >> child_pid;
  ASSERT_GT(helper_pid, 0);
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(process_gone(helper_pid));  // reaped, not left a zombie
  // The child, killed with the group, is left to whoever adopted it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_ended(child_pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_ended(child_pid));
}

// A helper that leaves the process group it was started in, before it
// answers, is killed at the limit all the same, and reaped. It may join the
// caller's own group, which is not signalled: this test would not survive.
TEST_F(HelperDir, AHelperThatLeavesItsGroupIsKilledAtTheLimit) {
  struct Case {
    const char* name;
    bool own_session;
  };
  const Case cases[] = {{"joins its parent's group", false}, {"its own session", true}};
  const std::string left_file = (dir_ / "left").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(left_file);
    // It notes its pid, group and session once it has left.
    helper("leaver", std::string("exec perl -MPOSIX -e 'undef $/; <STDIN>;") +
                         " setpgrp(0, getpgrp(getppid())) or die \"setpgrp: $!\";" +
                         (c.own_session ? " POSIX::setsid() >= 0 or die \"setsid: $!\";" : "") +
                         " open(S, \"/proc/self/stat\") or die; my @f = split / /, (<S> =~ s/.*\\) //r);"
                         " open(F, \">\", \"" + left_file + "\") or die; print F \"$$ $f[2] $f[3]\"; close F;"
                         " print qq({\"Username\":\"u\",\"Secret\":\"s\"}); close STDOUT; sleep 45'\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_credential_helper("leaver", "r", std::chrono::milliseconds(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t helper_pid = 0, group = 0, session = 0;
    std::ifstream(left_file) >> helper_pid >> group >> session;
    ASSERT_GT(helper_pid, 0);
    // It had left the group it was started in: for the caller's own, or for
    // a session of its own (whose group has its pid again).
    if (c.own_session) {
      EXPECT_EQ(session, helper_pid);
      EXPECT_NE(session, ::getsid(0));
    } else {
      EXPECT_EQ(group, ::getpgrp());
    }
    EXPECT_TRUE(process_gone(helper_pid));
    if (!process_gone(helper_pid)) ::kill(helper_pid, SIGKILL);
  }
}

TEST_F(HelperDir, CollectedCredentialsFormOneSortedDocument) {
  helper("fixed", "cat >/dev/null; echo '{\"Username\":\"u2\",\"Secret\":\"s2\"}'\n");
  // A token longer than any inline buffer, with bytes the writer escapes.
  const std::string token = "id\\\"tok\\n" + std::string(40, 't');
  std::ofstream(dir_ / "config.json")
      << R"({"auths":{"z.example":{"auth":"dTpw"},"a.example":{"identitytoken":")" << token
      << R"("}},"credHelpers":{"h.example":"fixed"}})";
  const std::string dir = dir_.string();
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_CONFIG") return dir;
    return std::nullopt;
  };
  auto doc = collect_registry_credentials(env);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(*doc);
  EXPECT_EQ((*doc)->view(), R"({"auths":{"a.example":{"identitytoken":")" + token +
                                R"("},"h.example":{"auth":"dTI6czI="},"z.example":{"auth":"dTpw"}}})");
}

// A config.json that is no regular file is refused at once, naming it.
TEST_F(HelperDir, ADockerConfigThatIsNoRegularFileFails) {
  const std::string dir = dir_.string();
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "DOCKER_CONFIG") return dir;
    return std::nullopt;
  };
  const auto special = cloud::testing::make_special_files(dir, "config");
  ASSERT_EQ(special.size(), 3u);
  for (const auto& f : special) {
    SCOPED_TRACE(f.kind);
    ASSERT_EQ(::rename(f.path.c_str(), (dir_ / "config.json").c_str()), 0);
    const std::vector<cloud::testing::SpecialFile> placed{{f.kind, (dir_ / "config.json").string()}};
    // Fed a valid configuration should it wait for a writer: only a refusal passes.
    auto doc = cloud::testing::without_hanging(
        placed, [&] { return collect_registry_credentials(env); }, R"({"auths":{}})");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(),
              "Failed to load Docker config: Failed to parse Docker configuration file '" + dir +
                  "/config.json'");
    ::unlink((dir_ / "config.json").c_str());
  }
}

TEST(CredentialsInDocument, TextIsTheWritersAndTheMemberIsWipedAfter) {
  const std::string secret = std::string(50, 's') + "\"\\\x01\n";
  for (bool pretty : {false, true}) {
    json::Value doc = parse(R"({"b":[1,{"c":"d"}],"a":"x"})");
    doc.as_object().insert("creds", json::Value(secret));
    const std::string expected = pretty ? json::to_string_pretty(doc) : json::to_string(doc);
    {
      const CredentialsInDocument held(doc, "creds");
      EXPECT_EQ(held.text(pretty), expected) << pretty;
    }
    EXPECT_EQ(doc.find("creds")->as_string(), "") << pretty;
    EXPECT_EQ(doc.find("a")->as_string(), "x") << pretty;
  }
  json::Value plain = parse(R"({"a":"x"})");
  EXPECT_EQ(CredentialsInDocument(plain, "creds").text(false), R"({"a":"x"})");
}

}  // namespace
