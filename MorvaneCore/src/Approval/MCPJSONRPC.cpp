/*
 * Builds the HTTP replies that carry JSON-RPC 2.0 answers. Structured replies are put together as
 * JSON values and end in jsonResponse, which does the encoding; the single-text tool result skips
 * that path and writes its bytes directly. The computer and batch results choose between those two
 * routes depending on whether they have images to send. No state is kept between calls, and a
 * message that cannot be encoded shows up as an empty body, not as an exception.
 */
#include "MCPJSONRPC.h"

namespace morvane::MCPJSONRPC {

namespace {

JSONValue textItem(std::string text) {
    return JSONValue::object({{"type", "text"}, {"text", std::move(text)}});
}

JSONValue imageItem(std::string base64) {
    return JSONValue::object({{"type", "image"}, {"data", std::move(base64)}, {"mimeType", "image/jpeg"}});
}

HTTPResponse toolContent(JSONValue id, JSONArray content) {
    return rpcResult(std::move(id),
                     JSONValue::object({{"content", JSONValue(std::move(content))}, {"isError", false}}));
}

} // namespace

HTTPResponse jsonResponse(const JSONValue& message) {
    HTTPResponse response;
    response.contentType = "application/json";
    try {
        response.body = message.encodedData();
    } catch (const JSONError&) {
        response.body.clear();
    }
    return response;
}

HTTPResponse rpcResult(JSONValue id, JSONValue result) {
    JSONObject message;
    message.set("jsonrpc", "2.0");
    message.set("id", std::move(id));
    message.set("result", std::move(result));
    return jsonResponse(JSONValue(std::move(message)));
}

HTTPResponse rpcError(JSONValue id, int code, std::string message) {
    JSONObject error;
    error.set("code", code);
    error.set("message", std::move(message));
    JSONObject reply;
    reply.set("jsonrpc", "2.0");
    reply.set("id", std::move(id));
    reply.set("error", JSONValue(std::move(error)));
    return jsonResponse(JSONValue(std::move(reply)));
}

HTTPResponse toolResult(JSONValue id, std::string text) {
    // The most frequent reply, written straight to its text: the bytes `rpcResult` gives for the
    // same members, keys sorted, without building the value first.
    HTTPResponse response;
    response.contentType = "application/json";
    std::string& body = response.body;
    // The fixed pieces below take 86 bytes, which leaves ten for the id, the text's quotes and its
    // escapes. A longer id or many escapes only cost a reallocation.
    body.reserve(text.size() + 96);
    body += R"({"id":)";
    // The id sits one level inside the message; one it cannot write leaves the body empty.
    if (!id.appendCanonical(body, 1)) {
        body.clear();
        return response;
    }
    body += R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
    jsontext::quote(body, text);
    body += R"(,"type":"text"}],"isError":false}})";
    return response;
}

HTTPResponse toolResult(JSONValue id, std::string text, std::string imageBase64) {
    return toolContent(std::move(id),
                       JSONArray{textItem(std::move(text)), imageItem(std::move(imageBase64))});
}

// A denial goes out as an ordinary text result with isError false, so the reader learns of it only
// from the denial JSON in the text.
HTTPResponse computerResult(JSONValue id, const MCPToolRecords::MacVMComputerReply& reply) {
    if (const auto* ok = reply.as<MCPToolRecords::MacVMComputerReply::Ok>()) {
        if (ok->imageBase64) return toolResult(std::move(id), ok->text, *ok->imageBase64);
        return toolResult(std::move(id), ok->text);
    }
    return toolResult(std::move(id), reply.deniedJSON());
}

HTTPResponse batchToolResult(JSONValue id, const MCPToolRecords::MacVMComputerBatchReply& reply) {
    const auto* ran = reply.as<MCPToolRecords::MacVMComputerBatchReply::Ran>();
    if (!ran) return toolResult(std::move(id), reply.deniedJSON());
    std::string lines;
    for (const auto& step : ran->steps) {
        if (!lines.empty()) lines += '\n';
        // A step with index 2, action "type" and summary "done" gives "step 2 [type] ok: done".
        lines += "step " + std::to_string(step.index) + " [" + step.action + "] " +
                 (step.failed ? "FAILED" : "ok") + ": " + step.summary;
    }
    if (ran->stoppedAtError) {
        if (!lines.empty()) lines += '\n';
        lines += "(stopped at first error; remaining steps not attempted)";
    }
    // The summary is always the first item, with empty text when no step ran. Each screenshot then
    // adds a caption and an image, so two screenshots make five items in all.
    JSONArray content{textItem(std::move(lines))};
    for (const auto& step : ran->steps) {
        if (!step.imageBase64) continue;
        content.push_back(
            textItem("screenshot after step " + std::to_string(step.index) + " [" + step.action + "]:"));
        content.push_back(imageItem(*step.imageBase64));
    }
    return toolContent(std::move(id), std::move(content));
}

} // namespace morvane::MCPJSONRPC
