/*
 * Renders history commands as nested text and puts two of them into a replay-mismatch error. A set
 * of put overloads appends to a single output string, each calling the overloads for its members,
 * so the text grows in place from the outer command inward. Members supplies the names, commas and
 * braces around those values. Two commands of the same kind are thus shown with their members in
 * the same order, which makes a difference easier to find.
 */
#include "runtime/command_text.h"

#include "foundation/text/quoted.h"

namespace cloud::agent {
namespace {

// Writes `Name { a: …, b: … }`: one call of member() per member, in order.
class Members {
 public:
  Members(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Writes the separator and the name, then returns the output so that the value can be appended
  // right there. The value must be written before the next call.
  std::string& member(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // Has to be called explicitly: there is no destructor that writes the closing brace.
  void close() { out_ += " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void put(std::string& out, const std::string& s) { text::append_quoted(out, s); }

void put(std::string& out, const Bytes& b) {
  out += '[';
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    if (i) out += ", ";
    // The cast keeps bytes from 128 up positive where char is signed: 0xFF gives 255, not -1.
    out += std::to_string(static_cast<unsigned char>(b.data[i]));
  }
  out += ']';
}

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  // There is no put overload for plain numbers, so they are written here: 250 gives Some(250).
  if constexpr (std::is_same_v<T, std::uint64_t>)
    out += std::to_string(*v);
  else
    put(out, *v);
  out += ')';
}

// Declared before the list template, whose call to put must find them: argument-dependent lookup
// does not reach into this unnamed namespace.
void put(std::string& out, const FunctionArgument& a);
void put(std::string& out, const ComputeOperation& op);

template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    put(out, list[i]);
  }
  out += ']';
}

void put(std::string& out, const FunctionArgument& a) {
  if (const auto* data = std::get_if<DataArgument>(&a)) {
    Members m(out, "Data");
    put(m.member("data"), data->data);
    put(m.member("metadata"), data->metadata);
    put(m.member("content_type"), data->content_type);
    m.close();
  } else {
    // Anything but a DataArgument is taken for this alternative; std::get throws if the variant
    // holds another.
    Members m(out, "FunctionRunOutput");
    put(m.member("function_call_id"), std::get<FunctionRunOutputArgument>(a).function_call_id);
    m.close();
  }
}

void put(std::string& out, const FunctionCall& c) {
  Members m(out, "FunctionCall");
  put(m.member("function_call_id"), c.function_call_id);
  put(m.member("inputs"), c.inputs);
  put(m.member("function_name"), c.function_name);
  put(m.member("call_metadata"), c.call_metadata);
  put(m.member("parent_function_call_id"), c.parent_function_call_id);
  m.close();
}

void put(std::string& out, const ReduceOperation& r) {
  Members m(out, "ReduceOperation");
  put(m.member("function_call_id"), r.function_call_id);
  put(m.member("collection"), r.collection);
  put(m.member("function_name"), r.function_name);
  put(m.member("call_metadata"), r.call_metadata);
  m.close();
}

// The wrapper's name is printed as well as its content, so a call starts with FunctionCall { call:
// FunctionCall { function_call_id: and so on.
void put(std::string& out, const ComputeOperation& op) {
  if (const auto* call = std::get_if<FunctionCallOperation>(&op)) {
    Members m(out, "FunctionCall");
    put(m.member("call"), call->call);
    m.close();
  } else {
    Members m(out, "Reduce");
    put(m.member("operation"), std::get<ReduceComputeOperation>(op).operation);
    m.close();
  }
}

void put(std::string& out, const GraphUpdates& g) {
  Members m(out, "GraphUpdates");
  put(m.member("operations"), g.operations);
  put(m.member("output_function_call_id"), g.output_function_call_id);
  m.close();
}

void put(std::string& out, const RequestStateOperation& op) {
  if (const auto* set = std::get_if<StateSet>(&op)) {
    Members m(out, "Set");
    put(m.member("key"), set->key);
    put(m.member("value_base64"), set->value_base64);
    m.close();
  } else {
    Members m(out, "Get");
    put(m.member("key"), std::get<StateGet>(op).key);
    m.close();
  }
}

}  // namespace

std::string command_text(const ExecutionHistoryCommand& command) {
  std::string out;
  if (const auto* call = std::get_if<FunctionCallCommand>(&command)) {
    Members m(out, "FunctionCall");
    put(m.member("updates"), call->updates);
    put(m.member("timeout_ms"), call->timeout_ms);
    m.close();
  } else {
    Members m(out, "RequestState");
    put(m.member("operation"), std::get<RequestStateCommand>(command).operation);
    m.close();
  }
  return out;
}

AgentError replay_mismatch(std::uint64_t sequence, const ExecutionHistoryCommand& expected,
                           const ExecutionHistoryCommand& observed) {
  return AgentError::replay_mismatch("deterministic replay mismatch at execution-history sequence " +
                                     std::to_string(sequence) + ": expected " + command_text(expected) +
                                     ", observed " + command_text(observed));
}

}  // namespace cloud::agent
