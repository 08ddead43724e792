/*
 * Talks to the daemon of one sandbox over HTTP: processes and their input and output, files,
 * terminal sessions, health and blob signing. Requests are built by add_sandbox_route_headers, so
 * they carry the client's routing headers, and then go through send, which the decoding, command,
 * file and event-stream helpers share. The public coroutines own the client by value while the
 * helpers borrow it by reference, so a helper must be awaited inside its caller and not left
 * running. Output can be fetched in one answer or followed as server-sent events, whose content
 * type is checked before reading.
 */
#include "sandboxes/sandbox_proxy_client.h"

#include <boost/asio/awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/json/writer.h"
#include "foundation/url/url.h"

namespace cloud::sdk {
namespace {

using json::Value;

// Borrows the client, which must live until the awaitable finishes; the public operations
// guarantee that by holding it in their own frame.
rt::awaitable<Result<CheckedResponse>> send(const SandboxProxyClient& client,
                                            RequestBuilder builder) {
  co_return co_await send_checked(client.transport, std::move(builder));
}

// The decoder turns the body text into T, and the trace id comes back beside it. This overload
// differs from the shared function of the same name by taking the client and a decoder.
template <class T>
rt::awaitable<Result<Decoded<T>>> send_and_decode(const SandboxProxyClient& client,
                                                  RequestBuilder builder, BodyDecoder<T> decode) {
  co_return co_await send_and_decode_with<T>(client.transport, std::move(builder),
                                             std::move(decode));
}

// Sends and drops the answer unread.
rt::awaitable<Result<std::string>> send_command(const SandboxProxyClient& client,
                                                RequestBuilder builder) {
  auto sent = co_await send(client, std::move(builder));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->trace_id);
}

// Sorting the keys first makes the text independent of the order in which the caller filled the
// object. The payload is taken by value because the sort changes it.
std::string payload_text(Value payload) {
  json::sort_objects(payload);
  return json::to_string(payload);
}

// The suffix is appended as it is and must bring its own slash; only the process name goes through
// process_segment.
std::string process_path(std::string_view process, std::string_view suffix = {}) {
  std::string path = "/api/v1/processes/";
  path += process_segment(process);
  path += suffix;
  return path;
}

// The remote path is a query value, so it is form-encoded: "/tmp/a b" under "/api/v1/files" gives
// "/api/v1/files?path=%2Ftmp%2Fa+b". An "&" in a file name therefore cannot start a second pair.
std::string files_path(std::string_view base, std::string_view remote_path) {
  std::string path(base);
  path += "?path=";
  url::form_urlencode_append(path, remote_path);
  return path;
}

// PUT of a file's contents; `secret` marks them as the body to wipe.
rt::awaitable<Result<std::string>> write_file(const SandboxProxyClient& client,
                                              std::string_view remote_path, std::string content,
                                              bool secret) {
  auto builder = add_sandbox_route_headers(client, "PUT", files_path("/api/v1/files", remote_path));
  // The two branches send the same request; they differ only in how the builder treats the content
  // it holds.
  if (secret)
    builder.secret_body(std::move(content));
  else
    builder.body(std::move(content));
  co_return co_await send_command(client, std::move(builder));
}

// GET of a file, its body read by `read`.
template <class T, class Read>
rt::awaitable<Result<Decoded<T>>> read_file_with(const SandboxProxyClient& client,
                                                 std::string_view remote_path, Read read) {
  // `read` chooses how the body is taken in, for example whole or up to a limit. It runs only
  // after send has succeeded, so an error answer is never returned as file contents.
  auto sent = co_await send(
      client, add_sandbox_route_headers(client, "GET", files_path("/api/v1/files", remote_path)));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The reader works on the response held in this frame, which is why `sent` has to stay alive
  // until the body is complete.
  auto body = co_await read(sent->response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Decoded<T>{std::move(*body), std::move(sent->trace_id)};
}

// Reads an event stream to its end and hands each event's data to `on_data`;
// a broken stream fails the whole read.
template <class OnData>
rt::awaitable<Result<void>> read_events(http::StreamedResponse& response, OnData on_data) {
  // Takes the stream over, so the caller's response has no body left to read afterwards.
  EventStream events = event_stream_of(std::move(response));
  for (;;) {
    // A piece of the body at a time, each event's data seen where it lies.
    auto more = co_await events.next_each([&on_data](const http::SseEventView& e) { on_data(e.data); });
    if (!more) co_return std::unexpected(std::move(more.error()));
    // False means that the stream ended normally, which is a success; a break in the middle comes
    // back as the error above instead.
    if (!*more) co_return Result<void>{};
  }
}

// Follows an output stream and returns the trace id once it has ended. The path is held by value
// because it is needed again for the error text after the request has been sent. The sinks are
// borrowed and must outlive the call.
rt::awaitable<Result<std::string>> follow_each(const SandboxProxyClient& client, std::string path,
                                               OutputEventSink& on_event,
                                               const OutputTextSink* on_text = nullptr) {
  auto builder = add_sandbox_route_headers(client, "GET", path);
  builder.header_str("accept", "text/event-stream");
  auto sent = co_await send(client, std::move(builder));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Checked before reading, so that an ordinary page or JSON answer gives a clear error instead of
  // a stream without events.
  if (auto ok = check_event_stream_content_type(path, sent->response.headers()); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto read = co_await read_events(sent->response.stream(), [&](std::string_view data) {
    // With a text sink, data already in the written form is passed on as text and skips decoding.
    // Other data is decoded and goes to on_event, so a caller with both sinks must be ready for
    // events on either. The view is valid only during the call.
    if (on_text && *on_text && output_event_in_written_form(data)) {
      (*on_text)(data);
    } else if (auto event = decode_output_event(data)) {
      // Data that does not decode as an output event is skipped, and the stream goes on.
      on_event(std::move(*event));
    }
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(sent->trace_id);
}

// Collects the stream into a vector, so it returns only when the stream ends. If the stream
// breaks, the events gathered so far are dropped and only the error is returned.
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> follow(const SandboxProxyClient& client,
                                                               std::string path) {
  std::vector<OutputEvent> out;
  // Named because follow_each takes the sink by reference; it writes into `out`, and both live in
  // this frame until the stream is done.
  OutputEventSink keep = [&out](OutputEvent&& e) { out.push_back(std::move(e)); };
  auto trace_id = co_await follow_each(client, std::move(path), keep);
  if (!trace_id) co_return std::unexpected(std::move(trace_id.error()));
  co_return Decoded<std::vector<OutputEvent>>{std::move(out), std::move(*trace_id)};
}

// One plain GET of the output so far, in contrast to follow, which stays on the line until the
// stream ends.
rt::awaitable<Result<Decoded<OutputResponse>>> snapshot(const SandboxProxyClient& client,
                                                       std::string path) {
  co_return co_await send_and_decode<OutputResponse>(
      client, add_sandbox_route_headers(client, "GET", path), decode_output_response_text);
}

// Sends an open file as the body of a PUT. The descriptor passes to the body source, so the caller
// must not use or close it afterwards.
rt::awaitable<Result<std::string>> upload_open_file(const SandboxProxyClient& client,
                                                    std::string remote_path, UploadFile file,
                                                    UploadProgressSender progress) {
  // Shared between the request and this function: the builder is moved away with its reference,
  // while the one kept here still allows the call to finish().
  auto source = std::make_shared<UploadBodySource>(file.fd, file.size, std::move(progress));
  auto builder = add_sandbox_route_headers(client, "PUT", files_path("/api/v1/files", remote_path));
  // The same size is given to the header and to the stream body. They must agree, since the
  // receiver takes the length from the header.
  builder.header_str("content-length", std::to_string(file.size));
  builder.body(http::StreamBody{source, file.size});
  auto sent = co_await send(client, std::move(builder));
  // The engine may keep the body source a little longer; the file and the
  // progress sender are released now.
  source->finish();
  // Looked at only after finish(), so that the file is released on failure as well as on success.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->trace_id);
}

rt::awaitable<Result<std::string>> upload(const SandboxProxyClient& client,
                                          std::string remote_path, std::string local_path,
                                          UploadProgressSender progress) {
  // A local file that cannot be opened ends the upload here, before any request is built.
  auto file = co_await open_upload_file(std::move(local_path));
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return co_await upload_open_file(client, std::move(remote_path), *file, std::move(progress));
}

}  // namespace

// Starts each request of this client. The headers that steer it to the right sandbox are added
// only where the client has them, so a client without any sends a plain request to the transport's
// base URL. A request built directly on the transport would lack them.
RequestBuilder add_sandbox_route_headers(const SandboxProxyClient& client, std::string_view method,
                                         std::string_view path) {
  RequestBuilder builder = client.transport.request(method, path);
  if (client.host_header) builder.header_str("Host", *client.host_header);
  if (client.sandbox_id_header) builder.header_str("X-Quillmarsh-Sandbox-Id", *client.sandbox_id_header);
  if (client.routing_hint) builder.header_str("X-Quillmarsh-Route-Hint", *client.routing_hint);
  return builder;
}

// Returns the content type in lower case, or "" when it is missing or holds an unprintable byte,
// so callers can compare it and put it in messages without further care.
std::string event_stream_content_type(const http::Headers& headers) {
  auto value = http::find_header(headers, "content-type");
  if (!value) return {};
  std::string out;
  out.reserve(value->size());
  for (unsigned char c : *value) {
    // Tab and the range 32 to 126 are accepted; one byte outside them discards the whole value.
    // The loop variable is unsigned, so bytes from 128 up compare as large numbers rather than
    // negative ones.
    if (c != '\t' && (c < 32 || c > 126)) return {};
    // Lower-cases ASCII letters without using the locale: 'T' is 84, and 84 - 65 + 97 is 116,
    // which is 't'.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

// Looks for the type anywhere in the value, so parameters do no harm: "Text/Event-Stream;
// charset=utf-8" passes. A missing header fails, with nothing after "got content-type:" in the
// message.
Result<void> check_event_stream_content_type(std::string_view path, const http::Headers& headers) {
  auto type = event_stream_content_type(headers);
  if (type.find("text/event-stream") != std::string::npos) return {};
  return std::unexpected(ClientError::client("expected text/event-stream response from " +
                                             std::string(path) + ", got content-type: " + type));
}

rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_start_process(
    SandboxProxyClient client, Value payload) {
  // Sorted first: of a repeated key the last value is the one sent, so it is
  // the one tested.
  json::sort_objects(payload);
  // Only a name that is a string is tested here. A payload that is not an object, or whose name is
  // missing or of another type, is sent as it is and left to the daemon to judge.
  if (payload.is_object()) {
    if (const Value* name = payload.find("name"); name && name->is_string()) {
      // A bad name fails before a request is made.
      if (auto ok = validate_managed_process_name(name->as_string()); !ok) {
        co_return std::unexpected(std::move(ok.error()));
      }
    }
  }
  auto builder = add_sandbox_route_headers(client, "POST", "/api/v1/processes");
  // payload_text sorts once more, which changes nothing on a payload that is already sorted.
  builder.json_body(payload_text(std::move(payload)));
  co_return co_await send_and_decode<ProcessInfo>(client, std::move(builder),
                                                  decode_process_info_text);
}

// Decodes the wrapping list record, then moves its vector out so that callers deal only with the
// processes.
rt::awaitable<Result<Decoded<std::vector<ProcessInfo>>>> sandbox_proxy_list_processes(
    SandboxProxyClient client) {
  auto listed = co_await send_and_decode<ListProcessesResponse>(
      client, add_sandbox_route_headers(client, "GET", "/api/v1/processes"),
      decode_list_processes_text);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return Decoded<std::vector<ProcessInfo>>{std::move(listed->value.processes),
                                             std::move(listed->trace_id)};
}

rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_get_process(
    SandboxProxyClient client, std::string process) {
  co_return co_await send_and_decode<ProcessInfo>(
      client, add_sandbox_route_headers(client, "GET", process_path(process)),
      decode_process_info_text);
}

// Returns once the daemon has answered the DELETE; the body is not read, so the process's final
// state is not part of the result.
rt::awaitable<Result<std::string>> sandbox_proxy_kill_process(SandboxProxyClient client,
                                                              std::string process) {
  co_return co_await send_command(client,
                                  add_sandbox_route_headers(client, "DELETE", process_path(process)));
}

rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_restart_process(
    SandboxProxyClient client, std::string process) {
  auto builder = add_sandbox_route_headers(client, "POST", process_path(process, "/restart"));
  // The POST has no body, so its zero length is stated explicitly.
  builder.header_str("content-length", "0");
  co_return co_await send_and_decode<ProcessInfo>(client, std::move(builder),
                                                  decode_process_info_text);
}

rt::awaitable<Result<Decoded<SendSignalResponse>>> sandbox_proxy_send_signal(
    SandboxProxyClient client, std::string process, std::int64_t signal) {
  // Written directly instead of through a Value, since there is one fixed key: signal 9 becomes
  // {"signal":9}. The number is not checked here.
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("signal");
  w.i64(signal);
  w.end_object();
  auto builder = add_sandbox_route_headers(client, "POST", process_path(process, "/signal"));
  builder.json_body(std::move(body));
  co_return co_await send_and_decode<SendSignalResponse>(client, std::move(builder),
                                                         decode_send_signal_text);
}

// Sends the bytes unchanged, with no newline added and no text encoding applied. The input stays
// open for further writes until it is closed with the call below.
rt::awaitable<Result<std::string>> sandbox_proxy_write_stdin(SandboxProxyClient client,
                                                             std::string process,
                                                             std::string data) {
  auto builder = add_sandbox_route_headers(client, "POST", process_path(process, "/stdin"));
  // Taken before the move on the next line, after which data.size() would no longer be reliable.
  builder.header_str("content-length", std::to_string(data.size()));
  builder.body(std::move(data));
  co_return co_await send_command(client, std::move(builder));
}

// A request of its own, because writing an empty string does not ask the daemon to close the
// input.
rt::awaitable<Result<std::string>> sandbox_proxy_close_stdin(SandboxProxyClient client,
                                                             std::string process) {
  auto builder = add_sandbox_route_headers(client, "POST", process_path(process, "/stdin/close"));
  builder.header_str("content-length", "0");
  co_return co_await send_command(client, std::move(builder));
}

rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_stdout(
    SandboxProxyClient client, std::string process) {
  co_return co_await snapshot(client, process_path(process, "/stdout"));
}
rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_stderr(
    SandboxProxyClient client, std::string process) {
  co_return co_await snapshot(client, process_path(process, "/stderr"));
}
rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_output(
    SandboxProxyClient client, std::string process) {
  co_return co_await snapshot(client, process_path(process, "/output"));
}

namespace {
// Maps the choice to its endpoint. Both leaves the switch and uses the final return, which also
// covers a value outside the enum, so each call yields a path.
std::string follow_path(std::string_view process, FollowedOutput which) {
  switch (which) {
    case FollowedOutput::Stdout: return process_path(process, "/stdout/follow");
    case FollowedOutput::Stderr: return process_path(process, "/stderr/follow");
    case FollowedOutput::Both: break;
  }
  return process_path(process, "/output/follow");
}
}  // namespace

// Waits for the end of the stream before returning anything; for events as they arrive, use
// sandbox_proxy_follow_each.
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_stdout(
    SandboxProxyClient client, std::string process) {
  co_return co_await follow(client, follow_path(process, FollowedOutput::Stdout));
}
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_stderr(
    SandboxProxyClient client, std::string process) {
  co_return co_await follow(client, follow_path(process, FollowedOutput::Stderr));
}
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_output(
    SandboxProxyClient client, std::string process) {
  co_return co_await follow(client, follow_path(process, FollowedOutput::Both));
}

// Hands events on as they arrive and returns the trace id at the end. The sinks are parameters of
// this coroutine, so they last as long as the stream. An empty on_text is allowed and sends every
// decoded event to on_event.
rt::awaitable<Result<std::string>> sandbox_proxy_follow_each(SandboxProxyClient client,
                                                             std::string process,
                                                             FollowedOutput which,
                                                             OutputEventSink on_event,
                                                             OutputTextSink on_text) {
  co_return co_await follow_each(client, follow_path(process, which), on_event, &on_text);
}

// Starts a process and follows it in the same request. Events are appended to the caller's vector,
// which must outlive the call; those received before a break in the stream stay there even though
// the call returns an error.
rt::awaitable<Result<std::string>> sandbox_proxy_stream_run_process(
    SandboxProxyClient client, Value payload, std::vector<RunProcessEvent>& events,
    std::optional<RequestTimeout> limit) {
  static constexpr std::string_view kPath = "/api/v1/processes/run";
  auto builder = add_sandbox_route_headers(client, "POST", kPath);
  const auto& own = client.transport.request_timeout();
  // The limit can only shorten the transport's own time-out. With 30 s on the transport, a limit
  // of 10 s applies while one of 60 s is ignored; a transport without a time-out takes the limit
  // as given.
  if (limit && (!own || limit->saturated() < own->saturated())) builder.timeout(*limit);
  builder.header_str("accept", "text/event-stream");
  builder.json_body(payload_text(std::move(payload)));
  auto sent = co_await send(client, std::move(builder));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (auto ok = check_event_stream_content_type(kPath, sent->response.headers()); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto read = co_await read_events(sent->response.stream(), [&](std::string_view data) {
    // Data that does not decode as a run event is passed over without ending the stream.
    if (auto event = decode_run_process_event(data)) events.push_back(std::move(*event));
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(sent->trace_id);
}

// The collecting form, without an extra time limit. The vector is local, so on an error the events
// already received are lost; a caller that needs them should use the streaming form above.
rt::awaitable<Result<Decoded<std::vector<RunProcessEvent>>>> sandbox_proxy_run_process(
    SandboxProxyClient client, Value payload) {
  std::vector<RunProcessEvent> events;
  auto trace_id =
      co_await sandbox_proxy_stream_run_process(std::move(client), std::move(payload), events);
  if (!trace_id) co_return std::unexpected(std::move(trace_id.error()));
  co_return Decoded<std::vector<RunProcessEvent>>{std::move(events), std::move(*trace_id)};
}

rt::awaitable<Result<Decoded<std::string>>> sandbox_proxy_read_file(
    SandboxProxyClient client, std::string remote_path, std::size_t front) {
  // Named: GCC 12 mishandles closure temporaries inside a co_await.
  auto whole = [front](Response& r) { return r.bytes(front); };
  // The closure captures its number by value and lives in this frame, so it remains valid while
  // the body is being read.
  co_return co_await read_file_with<std::string>(client, remote_path, whole);
}

// The result has two layers: an error when the request or the read failed, and otherwise an
// optional that may be empty. Callers must test both before using the contents.
rt::awaitable<Result<Decoded<std::optional<std::string>>>> sandbox_proxy_read_file_at_most(
    SandboxProxyClient client, std::string remote_path, std::size_t limit) {
  auto bounded = [limit](Response& r) { return r.bytes_at_most(limit); };
  co_return co_await read_file_with<std::optional<std::string>>(client, remote_path, bounded);
}

rt::awaitable<Result<std::string>> sandbox_proxy_write_file(SandboxProxyClient client,
                                                            std::string remote_path,
                                                            std::string content) {
  co_return co_await write_file(client, remote_path, std::move(content), false);
}

// The same PUT as the plain write, with the contents handed to the builder as a secret body.
rt::awaitable<Result<std::string>> sandbox_proxy_write_secret_file(SandboxProxyClient client,
                                                                   std::string remote_path,
                                                                   std::string content) {
  co_return co_await write_file(client, remote_path, std::move(content), true);
}

rt::awaitable<Result<std::string>> sandbox_proxy_delete_file(SandboxProxyClient client,
                                                             std::string remote_path) {
  co_return co_await send_command(
      client,
      add_sandbox_route_headers(client, "DELETE", files_path("/api/v1/files", remote_path)));
}

// Goes the same way as the streamed form, with a default-constructed progress sender in place of
// one from the caller.
rt::awaitable<Result<std::string>> sandbox_proxy_upload_file(SandboxProxyClient client,
                                                             std::string remote_path,
                                                             std::string local_path) {
  UploadProgressSender nowhere;
  co_return co_await upload(client, std::move(remote_path), std::move(local_path),
                            std::move(nowhere));
}

rt::awaitable<Result<std::string>> sandbox_proxy_upload_file_streamed(
    SandboxProxyClient client, std::string remote_path, std::string local_path,
    UploadProgressSender progress) {
  co_return co_await upload(client, std::move(remote_path), std::move(local_path),
                            std::move(progress));
}

// Uploads from a descriptor that the caller has already opened, and takes ownership of it: it is
// closed here on failure and handed to the upload otherwise.
rt::awaitable<Result<std::string>> sandbox_proxy_upload_fd_streamed(
    SandboxProxyClient client, std::string remote_path, int fd,
    UploadProgressSender progress) {
  struct stat st {};
  // The size is that of the whole file, so reading has to start at the beginning. A 100-byte file
  // left at offset 10 would otherwise supply 90 bytes under a declared length of 100. A descriptor
  // that cannot seek, such as a pipe, fails here.
  if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    co_return std::unexpected(ClientError::io(IoError::from_errno(err)));
  }
  // From here on the descriptor belongs to the upload, which also releases it when the request
  // fails.
  co_return co_await upload_open_file(client, std::move(remote_path),
                                      UploadFile{fd, static_cast<std::uint64_t>(st.st_size)},
                                      std::move(progress));
}

rt::awaitable<Result<Decoded<ListDirectoryResponse>>> sandbox_proxy_list_directory(
    SandboxProxyClient client, std::string remote_path) {
  // Uses its own endpoint; a GET on the plain files path reads contents instead.
  co_return co_await send_and_decode<ListDirectoryResponse>(
      client,
      add_sandbox_route_headers(client, "GET", files_path("/api/v1/files/list", remote_path)),
      decode_list_directory_text);
}


// The answer is returned as a generic JSON value, so callers pick out the fields they need and
// must check that they exist.
rt::awaitable<Result<Decoded<Value>>> sandbox_proxy_create_pty_session(
    SandboxProxyClient client, Value payload) {
  auto builder = add_sandbox_route_headers(client, "POST", "/api/v1/pty");
  builder.json_body(payload_text(std::move(payload)));
  co_return co_await send_and_decode<Value>(client, std::move(builder), decode_json_value_text);
}

rt::awaitable<Result<Decoded<DaemonInfo>>> sandbox_proxy_get_info(SandboxProxyClient client) {
  co_return co_await send_and_decode<DaemonInfo>(
      client, add_sandbox_route_headers(client, "GET", "/api/v1/info"), decode_daemon_info_text);
}

rt::awaitable<Result<Decoded<HealthResponse>>> sandbox_proxy_check_health(
    SandboxProxyClient client) {
  co_return co_await send_and_decode<HealthResponse>(
      client, add_sandbox_route_headers(client, "GET", "/api/v1/health"),
      decode_health_response_text);
}

rt::awaitable<Result<Decoded<Value>>> sandbox_proxy_sign_blob(SandboxProxyClient client,
                                                             BlobSignRequest request) {
  auto builder = add_sandbox_route_headers(client, "POST", "/api/v1/blob/sign");
  // The body comes from the request type's own encoder and not from payload_text, so the key order
  // is whatever that encoder writes.
  builder.json_body(encode_blob_sign_request(request));
  co_return co_await send_and_decode<Value>(client, std::move(builder), decode_json_value_text);
}

}  // namespace cloud::sdk
