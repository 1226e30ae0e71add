#pragma once

// The JSON-RPC 2.0 framing of the approval server's MCP answers: a result or an error for a
// request's id, and the content of a tool's result. Internal to the approval area.

#include <string>

#include "MorvaneCore/Approval/HTTPResponse.h"
#include "MorvaneCore/Approval/MCPToolRecords.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::MCPJSONRPC {

// A JSON reply; its body is empty when the message cannot be encoded.
HTTPResponse jsonResponse(const JSONValue& message);
HTTPResponse rpcResult(JSONValue id, JSONValue result);
HTTPResponse rpcError(JSONValue id, int code, std::string message);

// A tool's result that is one text item, or a text and a JPEG image.
HTTPResponse toolResult(JSONValue id, std::string text);
HTTPResponse toolResult(JSONValue id, std::string text, std::string imageBase64);
// A computer-use action's result: its text and screenshot, or the denial.
HTTPResponse computerResult(JSONValue id, const MCPToolRecords::MacVMComputerReply& reply);
// A batch's result: one line per step, then each step's screenshot under its own caption.
HTTPResponse batchToolResult(JSONValue id, const MCPToolRecords::MacVMComputerBatchReply& reply);

} // namespace morvane::MCPJSONRPC
