/*
 * Turns the bytes of ingest answers into records, and two kinds of record into JSON text. The
 * functions only pick the type for json::read or json::to_string; keys and field rules stand in
 * the Record tables, so a change of format is made there, not here.
 */
#include "artifact_storage/ingest/ingest_wire.h"

namespace cloud::sdk {

json::Result<IngestSessionWire> read_ingest_session_wire(std::string_view b) {
  return json::read<IngestSessionWire>(b);
}
json::Result<MissingRespWire> read_missing_resp_wire(std::string_view b) {
  return json::read<MissingRespWire>(b);
}
json::Result<IngestStagingWire> read_ingest_staging_wire(std::string_view b) {
  return json::read<IngestStagingWire>(b);
}
json::Result<BatchUploadRespWire> read_batch_upload_resp_wire(std::string_view b) {
  return json::read<BatchUploadRespWire>(b);
}
json::Result<WorkspaceCheckpointResponse> read_workspace_checkpoint_response(std::string_view b) {
  return json::read<WorkspaceCheckpointResponse>(b);
}
std::string workspace_checkpoint_response_to_json(const WorkspaceCheckpointResponse& r) {
  return json::to_string(r);
}
std::string staged_pack_request_json(const StagedPackRequest& r) { return json::to_string(r); }

}  // namespace cloud::sdk
