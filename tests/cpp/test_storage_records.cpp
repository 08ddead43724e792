// Reading rules and JSON forms of the artifact storage records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artifact_storage/storage_readers.h"
#include "artifact_storage/storage_tables.h"
#include "artifact_storage/storage_writers.h"
#include "core/http_transport.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;

// Pins down how storage records are read from JSON and written back, down to the wording of each
// failure. Most tests feed a table of texts through the typed reader and compare "ok" or the
// failure message, and the list readers are also checked for the path to the faulty element.
// Records may come as objects or as arrays in field order, and the two forms treat left-out fields
// differently. The writer tests compare whole strings, so key order, nulls and defaults are part
// of what is checked. Small builders supply valid JSON to which a case adds the one member it is
// about.
template <class R>
std::string error_message(const R& r) {
  // ASSERT_FALSE can't be used here, since it needs a function returning void. The check is
  // recorded and the next line returns early, so error() isn't called on a success.
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return "";
  // Handles two error shapes: the list readers wrap the JSON error together with a path, while a
  // plain read gives the JSON error itself.
  if constexpr (requires { r.error().error; })
    return r.error().error.message;
  else
    return r.error().message;
}

// Reads `text` as T and reports "ok" or the failure message without position.
template <class T>
std::string outcome(std::string_view text) {
  // The message is taken without its position, so the expected texts don't depend on where in the
  // input the fault lies.
  auto r = json::read<T>(text);
  return r ? "ok" : r.error().message;
}

struct Case {
  std::string text;
  std::string expect;  // "ok" or the failure message
};

// A mismatch doesn't stop the loop, so one run shows the failing rows of a table, each with its
// input text.
template <class T>
void run_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expect) << c.text;
}

// ---- repositories, branches, refs -----------------------------------------

TEST(RepoRecords, ReadingRules) {
  // The default for kind covers absence, not null. In array form four elements suffice because the
  // fifth has a default, three report their length, and a sixth is trailing characters. Unknown
  // members are skipped whatever their depth.
  run_cases<Repo>({
      {R"({"name":"a","full_name":"p/a","default_branch":"main","status":"active"})", "ok"},
      {R"({"name":"a","full_name":"p/a","default_branch":"main","status":"s","kind":null})",
       "invalid type: null, expected a string"},
      {R"({"name":"a","full_name":"p/a","default_branch":"main"})", "missing field `status`"},
      {R"({"name":"a","name":"b","full_name":"p/a","default_branch":"m","status":"s"})",
       "duplicate field `name`"},
      {R"({"at":12,"deep":{"x":[1,{"y":null}]},"name":"a","full_name":"f","default_branch":"m","status":"s"})",
       "ok"},
      {R"(["a","f","m","s"])", "ok"},
      {R"(["a","f","m"])", "invalid length 3, expected struct Repo with 5 elements"},
      {R"(["a","f","m","s","k","x"])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct Repo"},
  });
  // Two of three elements are too few here: unlike the kind of Repo, the last field has no default
  // to fall back on.
  run_cases<Branch>({
      {R"(["a","refs/heads/a"])", "invalid length 2, expected struct Branch with 3 elements"},
      {"true", "invalid type: boolean `true`, expected struct Branch"},
  });
  run_cases<GitRef>({{"1.5", "invalid type: floating point `1.5`, expected struct GitRef"}});
  // The four-element array leaves kind out, which shows the value the default puts there.
  auto four = json::read<Repo>(R"(["a","f","m","s"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->kind, "repository");
  EXPECT_EQ(default_repo_kind(), "repository");
}

// A list failure names the element by its index from 0, and also the member when the fault lies in
// that member's value.
TEST(RepoRecords, ListFailuresCarryTheirPath) {
  EXPECT_EQ(error_message(read_repo_list("{}")), "invalid type: map, expected a sequence");
  auto r = read_branch_list(R"([{"name":"a","ref_name":"r","oid":"o"},{"name":"b","ref_name":"r"}])");
  EXPECT_EQ(error_message(r), "missing field `oid`");
  // A missing field belongs to the whole element, so the path ends at the index and doesn't name
  // oid.
  EXPECT_EQ(r.error().path.to_string(), "[1]");
  auto g = read_git_ref_list(R"([{"name":"a","oid":3}])");
  EXPECT_EQ(error_message(g), "invalid type: integer `3`, expected a string");
  // Here the member was present with a wrong type, so its name follows the index.
  EXPECT_EQ(g.error().path.to_string(), "[0].oid");
}

TEST(RepoRecords, Writers) {
  // An absent next_after is written as null and an empty list as [], so neither key disappears
  // from the response.
  EXPECT_EQ(serialize_list_repos_response({"p", {}, std::nullopt}),
            R"({"project":"p","repos":[],"next_after":null})");
  ListReposResponse l{"p", {{"a\"b", "f\x01", "m", "s", "filesystem"}}, "é"};
  EXPECT_EQ(serialize_list_repos_response(l),
            R"({"project":"p","repos":[{"name":"a\"b","full_name":"f\u0001","default_branch":"m",)"
            R"("status":"s","kind":"filesystem"}],"next_after":"é"})");
  std::string out;
  json::Writer w(out);
  // The two list writers add a key and its array to an object that is already open, so the caller
  // must open and close it around them.
  w.begin_object();
  w.key("repo");
  w.string("r");
  std::vector<Branch> branches{{"main", "refs/heads/main", "abc"}};
  // Left empty on purpose to show that the key is still written, with [] as its value.
  std::vector<GitRef> refs;
  serialize_branches(w, branches);
  serialize_refs(w, refs);
  w.end_object();
  EXPECT_EQ(out, R"({"repo":"r","branches":[{"name":"main","ref_name":"refs/heads/main","oid":"abc"}],"refs":[]})");
}

// ---- merge reports ----------------------------------------------------------

const char* kStats = R"("stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":12})";

// Builds a valid report and appends the extra member after stats. Naming a field that is already
// there therefore makes a duplicate, while commit and fast_forwarded can be added freely because
// the base text leaves them out.
std::string report(const std::string& extra) {
  std::string s = R"({"ours":"o","theirs":"t","merge_base":"b","clean":true,"fast_forward":false,)"
                  R"("already_merged":false,"changed_paths":4,"conflicts":[],)" +
                  std::string(kStats);
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

TEST(MergeReportRecord, ReadingRules) {
  // A repeated key is refused before its value is looked at: the second conflicts holds a null
  // potential, yet the duplicate is what gets reported. Whitespace after the report is fine, other
  // text is not.
  run_cases<MergeReport>({
      {report(""), "ok"},
      {report(R"("commit":null)"), "ok"},
      {report(R"("extra":[1,{"a":null},null])"), "ok"},
      {report(R"("clean":true)"), "duplicate field `clean`"},
      {report(R"("fast_forwarded":null)"), "invalid type: null, expected a boolean"},
      {report("") + " \n ", "ok"},
      {report("") + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {report(R"("conflicts":[{"path":"p","kind":"k","potential":null}])"), "duplicate field `conflicts`"},
  });
  // Written out separately because report() always includes conflicts. The field has no default,
  // so leaving it out is an error and not an empty list.
  auto no_conflicts = std::string(R"({"ours":"o","theirs":"t","merge_base":null,"clean":true,)"
                                  R"("fast_forward":false,"already_merged":false,"changed_paths":4,)") +
                      kStats + "}";
  EXPECT_EQ(outcome<MergeReport>(no_conflicts), "missing field `conflicts`");
  // Puts the given text in as the one conflicts value, so that faults inside it are reached
  // instead of a duplicate key.
  auto with = [](const std::string& conflicts) {
    return std::string(R"({"ours":"o","theirs":"t","merge_base":null,"clean":false,"fast_forward":false,)"
                       R"("already_merged":false,"changed_paths":4,"conflicts":)") +
           conflicts + "," + kStats + "}";
  };
  // Mode takes integers from 0 to 4294967295; 33188.0 is refused although it is whole. A conflict
  // object may omit theirs, but the array form needs its slot, so five elements fail. In the
  // report array, nine elements reach stats and the last two fields have defaults.
  run_cases<MergeReport>({
      {with("null"), "invalid type: null, expected a sequence"},
      {with(R"([{"path":"p","kind":"k"}])"), "ok"},
      {with(R"([{"path":"p","kind":"k","potential":null}])"), "invalid type: null, expected a boolean"},
      {with(R"([{"path":"p","kind":"k","ours":null}])"), "ok"},
      {with(R"([{"path":"p","kind":"k","ours":{}}])"), "missing field `mode`"},
      {with(R"([{"path":"p","kind":"k","ours":{"mode":4294967295,"oid":"x"}}])"), "ok"},
      {with(R"([{"path":"p","kind":"k","ours":{"mode":4294967296,"oid":"x"}}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"([{"path":"p","kind":"k","ours":{"mode":-1,"oid":"x"}}])"),
       "invalid value: integer `-1`, expected u32"},
      {with(R"([{"path":"p","kind":"k","ours":{"mode":33188.0,"oid":"x"}}])"),
       "invalid type: floating point `33188.0`, expected u32"},
      {with(R"([{"path":"p","kind":"k","ours":{"mode":"100644","oid":"x"}}])"),
       "invalid type: string \"100644\", expected u32"},
      {with(R"([["p","k",false,null,null]])"), "invalid length 5, expected struct MergeConflict with 6 elements"},
      {R"(["o","t",null,true,false,false,0,[],[1,2,3,0.5]])", "ok"},
      {R"(["o","t",null,true,false,false,0,[]])", "invalid length 8, expected struct MergeReport with 11 elements"},
  });
}

TEST(MergeReportRecord, WritesEveryKey) {
  // The extra member brings its own conflicts, so the empty one, 15 characters with its comma, is
  // cut out first. Its offset can be looked up in report("") because the extra text comes after it
  // and doesn't move it.
  auto r = json::read<MergeReport>(
      report(R"("conflicts":[{"path":"p","kind":"k","ours":{"mode":33188,"oid":"a"}}])")
          .replace(report("").find(R"("conflicts":[],)"), 15, ""));
  ASSERT_TRUE(r) << r.error().text();
  // The text read had "b" here; clearing it shows that an absent base is written as null.
  r->merge_base.reset();
  // Members left out of the input come back as null or false. The time was read from the integer
  // 12 and is written as 12.0, since it is a floating-point field.
  EXPECT_EQ(merge_report_to_json(*r),
            R"({"ours":"o","theirs":"t","merge_base":null,"clean":true,"fast_forward":false,)"
            R"("already_merged":false,"changed_paths":4,"conflicts":[{"path":"p","kind":"k",)"
            R"("potential":false,"ours":{"mode":33188,"oid":"a"},"base":null,"theirs":null}],)"
            R"("stats":{"trees_read":1,"entries_compared":2,"blobs_merged":3,"wall_ms":12.0},)"
            R"("commit":null,"fast_forwarded":false})");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Writes the key together with its value into the open object. With no entry the key stays and
  // its value is null.
  serialize_merge_entry(w, "ours", MergeEntry{1, "x"});
  serialize_merge_entry(w, "base", std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"ours":{"mode":1,"oid":"x"},"base":null})");
}

// ---- commit conflict paths ------------------------------------------------------

TEST(ConflictPathRecord, ReadingRules) {
  // Terms must be present and must be an array, though it may be empty. A term can itself be an
  // array of mode and oid. The number 1e3 counts as floating point and is shown in the message as
  // 1000.0.
  run_cases<ConflictPath>({
      {R"({"path":"p","kind":"k","terms":[]})", "ok"},
      {R"({"path":"p","kind":"k"})", "missing field `terms`"},
      {R"({"path":"p","kind":"k","terms":null})", "invalid type: null, expected a sequence"},
      {R"({"terms":[]})", "missing field `path`"},
      {R"({"x":{"y":[1]},"path":"p","kind":"k","terms":[[1,"o"]]})", "ok"},
      {R"({"path":"p","kind":"k","terms":[{"mode":1,"mode":2,"oid":"o"}]})", "duplicate field `mode`"},
      {R"({"path":"p","kind":"k","terms":[[1]]})", "invalid length 1, expected struct ConflictTerm with 2 elements"},
      {R"({"path":"p","kind":"k","terms":[[4294967295,"o"]]})", "ok"},
      {R"({"path":"p","kind":"k","terms":[[4294967296,"o"]]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"p","kind":"k","terms":[[1e3,"o"]]})", "invalid type: floating point `1000.0`, expected u32"},
  });
  // A null among the terms is a valid element and keeps its place, so the list has three terms
  // with the middle one filled.
  auto r = json::read<ConflictPath>(R"({"path":"p","kind":"k","terms":[null,{"mode":5,"oid":"o"}, null]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->terms.size(), 3u);
  EXPECT_FALSE(r->terms[0]);
  EXPECT_EQ(r->terms[1]->mode, 5u);
  EXPECT_FALSE(r->terms[2]);
  // Writing gives the nulls back in the same places, so the positions of the terms survive a round
  // trip.
  EXPECT_EQ(conflict_path_to_json(*r), R"({"path":"p","kind":"k","terms":[null,{"mode":5,"oid":"o"},null]})");
  // Null is accepted for a term but not for an element of the outer list.
  EXPECT_EQ(error_message(read_conflict_path_list("[null]")), "invalid type: null, expected struct ConflictPath");
}

// ---- operations -------------------------------------------------------------------

std::string operation(const std::string& extra) {
  // Holds the fields without which reading fails. Optional ones such as network, status and
  // conflicted are left out, so that a case can add them without making a duplicate.
  std::string s = R"({"op_id":"1","repo":"r","actor":"a","at_secs":5,"kind":"push","result":"ok",)"
                  R"("refs":[],"pack_ids":[],"old_pack_ids":[],"old_pack_count":0,"object_count":1,)"
                  R"("pack_bytes":2)";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

TEST(OperationRecord, ReadingRules) {
  // Adding at_secs or pack_ids to the base text fails as a duplicate before the value is judged,
  // so bad values for these are tried in array form. Sixteen elements reach pack_bytes, the last
  // field without a default; fifteen fall short. With several fields missing, the first in field
  // order is named.
  run_cases<Operation>({
      {operation(""), "ok"},
      {operation(R"("conflicted":null)"), "invalid type: null, expected a boolean"},
      {operation(R"("at_secs":-1)"), "duplicate field `at_secs`"},
      {operation(R"("status":null,"status":"x")"), "duplicate field `status`"},
      {operation(R"("pack_ids":[null])"), "duplicate field `pack_ids`"},
      {operation(R"("deep":{"a":[{}]})"), "ok"},
      {R"({"repo":"r"})", "missing field `op_id`"},
      {R"(["1","r",null,null,"a",5,"k","ok",[],[],[],null,null,0,1,18446744073709551615])", "ok"},
      {R"(["1","r",null,null,"a",5,"k","ok",[],[],[],null,null,0,1])",
       "invalid length 15, expected struct Operation with 18 elements"},
      {R"(["1","r",null,null,"a",-1,"k","ok",[],[],[],null,null,0,1,2])", "invalid value: integer `-1`, expected u64"},
      {R"(["1","r",null,null,"a",1,"k","ok",[],[],[],null,null,4294967296,1,2])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["1","r",null,null,"a",1,"k","ok",[],[null],[],null,null,4294967295,1,2])",
       "invalid type: null, expected a string"},
      {R"(["1","r",null,null,"a",1,"k","ok",[null],[],[],null,null,0,1,2])",
       "invalid type: null, expected struct OperationRef"},
  });
  // An object may leave out old and new, but an array must have a place for them, so one element
  // isn't enough.
  run_cases<OperationRef>({
      {R"({"name":"n"})", "ok"},
      {R"({"old":"a"})", "missing field `name`"},
      {R"(["n"])", "invalid length 1, expected struct OperationRef with 3 elements"},
  });
  // Cuts the 10 characters of the empty refs member out of the text, so that the appended refs is
  // the only one. The offset found in operation("") also holds here, because the extra member is
  // added behind it.
  auto op = json::read<Operation>(operation(R"("refs":[{"name":"n","new":"b"}])").replace(operation("").find(R"("refs":[],)"), 10, ""));
  ASSERT_TRUE(op) << op.error().text();
  // Shows the full set of 18 keys: optional fields not in the input are written as null,
  // conflicted as false, and refs in its original place although it was read last.
  EXPECT_EQ(operation_to_json(*op),
            R"({"op_id":"1","repo":"r","network":null,"parent_op_id":null,"actor":"a","at_secs":5,)"
            R"("kind":"push","result":"ok","refs":[{"name":"n","old":null,"new":"b"}],"pack_ids":[],)"
            R"("old_pack_ids":[],"related_repo":null,"status":null,"old_pack_count":0,"object_count":1,)"
            R"("pack_bytes":2,"conflicted":false,"native_snapshot":null})");
}

// ---- commit jobs -------------------------------------------------------------------

TEST(CommitJobRecord, ReadingRules) {
  // Has its own table type and loop because these texts go through the record's own read function
  // and not through outcome().
  struct {
    std::string text;
    // Optional fields may be null or absent, but an object in read_back needs both done and total.
    // The members of error all have defaults, so {} and [] are accepted, while a null retryable is
    // not. An array needs two elements and may have up to twelve.
    std::string expect;
  } cases[] = {
      {R"({"job_id":"j","state":"queued"})", "ok"},
      {R"({"job_id":"j"})", "missing field `state`"},
      {R"({"phase":"x"})", "missing field `job_id`"},
      {R"({"job_id":"j","state":"s","generation":18446744073709551615})", "ok"},
      {R"({"job_id":"j","state":"s","generation":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"job_id":"j","state":"s","generation":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"job_id":"j","state":"s","generation":null,"created":null})", "ok"},
      {R"({"job_id":"j","state":"s","created":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"job_id":"j","state":"s","read_back":{"done":1}})", "missing field `total`"},
      {R"({"job_id":"j","state":"s","read_back":{"total":1}})", "missing field `done`"},
      {R"({"job_id":"j","state":"s","read_back":[3]})", "invalid length 1, expected struct CommitJobReadBack with 2 elements"},
      {R"({"job_id":"j","state":"s","read_back":null,"error":{}})", "ok"},
      {R"({"job_id":"j","state":"s","error":{"retryable":null}})", "invalid type: null, expected a boolean"},
      {R"({"job_id":"j","state":"s","error":{"x":[1,2]}})", "ok"},
      {R"({"job_id":"j","state":"s","error":[]})", "ok"},
      {R"({"job_id":"j","state":"s","state":"s"})", "duplicate field `state`"},
      {R"({"job_id":"j","phase":null,"state":"s","phase":"p"})", "duplicate field `phase`"},
      {R"(["j","s"])", "ok"},
      {R"(["j"])", "invalid length 1, expected struct CommitJobStatus with 12 elements"},
      {R"(["j","s",null,null,null,null,null,null,null,null,null,null,null])", "trailing characters"},
      {R"({"job_id":"j","state":"s"} {})", "trailing characters"},
      {R"({"job_id":"j","state":"failed"})", "ok"},
      {R"(5)", "invalid type: integer `5`, expected struct CommitJobStatus"},
  };
  for (const auto& c : cases) {
    auto r = read_commit_job_status_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.expect) << c.text;
  }
  // As an array, read_back is filled in field order: 3 becomes done and 5 becomes total. The empty
  // error object is present but holds default values.
  auto rb = read_commit_job_status_json(R"({"job_id":"j","state":"s","read_back":[3,5],"error":{}})");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->read_back->done, 3u);
  EXPECT_EQ(rb->read_back->total, 5u);
  EXPECT_EQ(rb->error->kind, "");
  EXPECT_FALSE(rb->error->retryable);
}

TEST(CommitJobRecord, WritesEveryKey) {
  auto s = read_commit_job_status_json(R"({"job_id":"j","state":"queued"})");
  ASSERT_TRUE(s);
  // With just the two required fields set, the other ten keys are still written, as null.
  EXPECT_EQ(commit_job_status_to_json(*s),
            R"({"job_id":"j","state":"queued","generation":null,"poll_url":null,"phase":null,)"
            R"("read_back":null,"commit":null,"tree":null,"ref_name":null,"parent":null,)"
            R"("created":null,"error":null})");
  s->generation = 7;
  s->read_back = CommitJobReadBack{1, 2};
  // Set to false, not left empty: the writer must tell a known false from an absent value, which
  // gives null.
  s->created = false;
  s->error = CommitJobError{"conflict", "stale", true};
  EXPECT_EQ(commit_job_status_to_json(*s),
            R"({"job_id":"j","state":"queued","generation":7,"poll_url":null,"phase":null,)"
            R"("read_back":{"done":1,"total":2},"commit":null,"tree":null,"ref_name":null,"parent":null,)"
            R"("created":false,"error":{"kind":"conflict","message":"stale","retryable":true}})");
}

// ---- native filesystems ------------------------------------------------------------

TEST(NativeRecords, ReadingRules) {
  // The six required members without braces, so that a case can append more members before closing
  // the object.
  const std::string part = R"("offset":0,"stored_len":1,"logical_len":1,"compression":"raw","content_id":"c","hash_algorithm":"sha256")";
  // A bad value stops the reading at once, so {"offset":-1} reports the value and not the fields
  // that are missing. When offset and content_id are both absent, offset is named, as it comes
  // first. The two last fields may be left out of an object but not out of an array.
  run_cases<NativeReadPart>({
      {"{" + part + "}", "ok"},
      {"{" + part + R"(,"url":null,"stored_checksum_sha256":null})", "ok"},
      {R"({"offset":0,"stored_len":1,"logical_len":1,"content_id":"c","hash_algorithm":"h"})",
       "missing field `compression`"},
      {R"({"stored_len":1,"logical_len":1,"compression":"raw","hash_algorithm":"h"})", "missing field `offset`"},
      {R"([0,1,1,"raw","c","sha256","x","u"])", "ok"},
      {R"([0,1,1,"raw","c","sha256","x"])", "invalid length 7, expected struct NativeReadPart with 8 elements"},
      {R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"offset":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"offset":"12"})", "invalid type: string \"12\", expected u64"},
      {R"([18446744073709551615,1,1,"raw","c","sha256",null,null])", "ok"},
  });
  // Fixes the order of the last two array elements, checksum before url. Both are strings, so
  // swapping them would not fail as a type error.
  auto arr = json::read<NativeReadPart>(R"([0,1,1,"raw","c","sha256","x","u"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->stored_checksum_sha256, "x");
  EXPECT_EQ(arr->url, "u");
  // Mode has the same 32-bit range as in merge entries. Size may be null, and an unknown member is
  // skipped even when it holds an object.
  run_cases<TreeEntry>({
      {R"({"name":"n","oid":"o","mode":4294967295})", "ok"},
      {R"({"name":"n","oid":"o","mode":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","oid":"o","mode":1,"size":null,"when":{"a":1}})", "ok"},
  });
  // The fifth field has a default, so four array elements are enough and three are not. Message
  // must be a string, with null refused.
  run_cases<NativeFilesystemSnapshot>({
      {R"({"snapshot_id":"s","created_at_ms":1,"message":"m","snapshot_class":"c"})", "ok"},
      {R"(["s",1,"m","c"])", "ok"},
      {R"(["s",1,"m"])", "invalid length 3, expected struct NativeFilesystemSnapshot with 5 elements"},
      {R"({"snapshot_id":"s","created_at_ms":1,"message":null,"snapshot_class":"c"})",
       "invalid type: null, expected a string"},
  });
  // The string "true" isn't taken for a boolean. A null url counts as seen, so a second url is a
  // duplicate even though the first gave no value.
  run_cases<NativeDirectBlobTarget>({
      {R"({"blob_id":"b","logical_len":1,"already_present":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"blob_id":"b","logical_len":1,"already_present":true,"url":null,"url":"x"})",
       "duplicate field `url`"},
  });
  // The array stops before permanence_epoch, which then reads as 0.
  EXPECT_EQ(read_native_filesystem_snapshot(R"(["s",1,"m","c"])")->permanence_epoch, 0u);
  EXPECT_EQ(error_message(read_tree_entry_list("{}")), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_message(read_tree_entry_list("[3]")), "invalid type: integer `3`, expected struct TreeEntry");
  // The second element has offset twice, once from the shared text and once appended. The path
  // ends at [1], since a duplicate is a fault of the object and not of the value.
  auto path = read_native_read_part_list("[{" + part + "},{" + part + R"(,"offset":2})" + "]");
  EXPECT_EQ(error_message(path), "duplicate field `offset`");
  EXPECT_EQ(path.error().path.to_string(), "[1]");
  EXPECT_FALSE(read_native_blob_target_list("[[]]"));
}

TEST(NativeRecords, RequestBodies) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The writer adds the blobs member to an object opened by the caller. A length of 0 is written
  // like other lengths.
  serialize_native_blob_targets_request(w, std::vector<NativeDirectBlob>{{"ab", 3}, {"cd", 0}});
  w.end_object();
  EXPECT_EQ(out, R"({"blobs":[{"blob_id":"ab","logical_len":3},{"blob_id":"cd","logical_len":0}]})");
  out.clear();
  json::Writer w2(out);
  w2.begin_object();
  w2.key("type");
  w2.string("put");
  // Comes after another member, so the comma between the two is checked along with the empty
  // array.
  serialize_native_blob_targets_request(w2, {});
  w2.end_object();
  EXPECT_EQ(out, R"({"type":"put","blobs":[]})");

  // An empty message and an empty mutation list are written, not left out.
  EXPECT_EQ(native_mutations_body_json({"op", "", {}}), R"({"operation_id":"op","message":"","mutations":[]})");
  // Each kind of mutation is written as an object with its type first, in list order. The empty
  // target of the copy is passed on as it is.
  NativeMutationsRequest m{"op", "m", {NativeMutationDelete{"a\"b"}, NativeMutationMove{"x", "y"}, NativeMutationCopy{"c", ""}}};
  EXPECT_EQ(native_mutations_body_json(m),
            R"({"operation_id":"op","message":"m","mutations":[{"type":"delete","path":"a\"b"},)"
            R"({"type":"move","from":"x","to":"y"},{"type":"copy","from":"c","to":""}]})");
  // The request is built and inspected but not sent, so nothing has to listen at this address.
  RequestBuilder req("POST", "http://127.0.0.1:1/fs/mutations");
  serialize_native_mutations_body(req, m);
  auto built = std::move(req).build();
  ASSERT_TRUE(built);
  // Setting the body adds exactly one header, which names the JSON content type.
  ASSERT_EQ(built->headers.size(), 1u);
  EXPECT_EQ(built->headers[0].value, "application/json");
  EXPECT_EQ(std::get<std::string>(built->body), native_mutations_body_json(m));
  // A bad URL doesn't show until build(): the body can still be set on the broken builder, and the
  // failure comes out at the end.
  RequestBuilder broken("POST", "not a url");
  serialize_native_mutations_body(broken, m);
  EXPECT_FALSE(std::move(broken).build());
}

// ---- ingest file entries -----------------------------------------------------------

std::string files_of(std::initializer_list<IngestFileEntry> entries) {
  std::string out;
  json::Writer w(out);
  // The entry writer gives one object per call, so the surrounding array is opened and closed
  // here.
  w.begin_array();
  for (const auto& e : entries) serialize_ingest_file_entry(w, e);
  w.end_array();
  return out;
}

TEST(IngestFileEntryWriter, MembersAndOrder) {
  // The braces zero the hash bytes, so the untouched hash of b is expected as 64 zeros.
  IngestChunkRef a{}, b{};
  // Each of the 32 bytes becomes two lowercase hex digits, which makes the 64 characters of hex_a.
  a.hash.fill(0xab);
  a.size = 4294967295u;
  b.size = 0;
  const std::string ha(64, 'a'), hb(64, '0');
  std::string hex_a;
  for (int i = 0; i < 32; ++i) hex_a += "ab";
  struct {
    // Filled by position: path, chunks, content, file token, oid, the delete flag and mode. An
    // unset optional leaves its key out, but an empty string is written, so empty content differs
    // from no content. No chunks and a false flag are left out too.
    IngestFileEntry entry;
    std::string json;
  } cases[] = {
      {{"p", {}, {}, {}, {}, false, {}}, R"({"path":"p"})"},
      {{"e", {}, "", {}, {}, false, {}}, R"({"path":"e","content":""})"},
      {{"c", {a, b}, {}, "f0-1", {}, false, "100755"},
       R"({"path":"c","chunks":[{"hash":")" + hex_a + R"(","size":4294967295},{"hash":")" + hb +
           R"(","size":0}],"file_token":"f0-1","mode":"100755"})"},
      {{"t", {}, {}, "", {}, false, {}}, R"({"path":"t","file_token":""})"},
      {{"d", {}, {}, {}, "o", true, "100644"}, R"({"path":"d","oid":"o","delete":true,"mode":"100644"})"},
      {{"q\"\\\t\x01", {}, {}, {}, {}, false, {}}, R"({"path":"q\"\\\t\u0001"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(files_of({c.entry}), "[" + c.json + "]");
  EXPECT_EQ(files_of({{"a", {}, {}, {}, {}, false, {}}, {"b", {}, {}, {}, {}, false, {}}}),
            R"([{"path":"a"},{"path":"b"}])");
}

TEST(IngestFileEntryWriter, ModeTextAndOidFilesFeature) {
  // The number is written in octal without a prefix: 33188 is 32768 + 420, which is 100000 + 644
  // in octal.
  EXPECT_EQ(mode_octal_text(33188), "100644");
  EXPECT_EQ(mode_octal_text(33261), "100755");
  EXPECT_EQ(mode_octal_text(40960), "120000");
  using V = std::vector<std::string>;
  // The name has to match exactly: other case, a trailing blank or a missing letter doesn't count.
  // Its place in the list doesn't matter, as the last check finds it in third position.
  EXPECT_FALSE(has_oid_files_feature(V{}));
  EXPECT_FALSE(has_oid_files_feature(V{"OID_FILES"}));
  EXPECT_FALSE(has_oid_files_feature(V{"oid_files "}));
  EXPECT_FALSE(has_oid_files_feature(V{"oid_file"}));
  EXPECT_TRUE(has_oid_files_feature(V{"batch_files", "token_commits", "oid_files"}));
}

TEST(BatchFileReply, ReadingRules) {
  // Only deduplicated has a default, so two array elements are enough and a fourth is trailing
  // characters. As elsewhere, the default stands in for a missing member but not for null.
  run_cases<BatchFileRespWire>({
      {R"({"token":"t","oid":"o"})", "ok"},
      {R"(["t","o"])", "ok"},
      {R"(["t"])", "invalid length 1, expected struct BatchFileRespWire with 3 elements"},
      {R"({"oid":"o"})", "missing field `token`"},
      {R"({"token":"t","oid":"o","oid":"p"})", "duplicate field `oid`"},
      {R"({"token":"t","x":[{"y":2}],"oid":"o"})", "ok"},
      {R"({"token":"t","oid":"o","deduplicated":null})", "invalid type: null, expected a boolean"},
      {R"(["t","o",true,1])", "trailing characters"},
      {R"("t")", "invalid type: string \"t\", expected struct BatchFileRespWire"},
  });
  // A reply that doesn't mention deduplicated reads as false.
  EXPECT_FALSE(read_batch_file_resp(R"({"token":"t","oid":"o"})")->deduplicated);
}

}  // namespace
