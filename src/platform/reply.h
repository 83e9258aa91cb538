// JSON and HTML replies, shared by every server: the bridge, the Control Center and the
// development cloud. The plain-text error form is HttpResponse::sendText.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/router.h"

namespace quillon {

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store", the status, then the
// compact JSON text (see platform/json.h) and one newline.
void writeJSON(HttpResponse& response, int status, const Json& value);
void writeJSON(HttpResponse& response, int status, const OrderedJson& value);
// The same reply from text already encoded by encodeJSON, without its newline.
void writeEncodedJSON(HttpResponse& response, int status, std::string_view encoded);
// The cloud's form of the reply, which the development cloud keeps: Content-Type
// "application/json", Cache-Control "no-store" and the compact JSON text alone, no newline.
void writeCloudJSON(HttpResponse& response, int status, const Json& value);

// The status, Content-Type "text/html; charset=utf-8" and `page`, framed by no other page:
// X-Frame-Options "DENY" and a Content-Security-Policy of `policy` with "frame-ancestors 'none'"
// added (the latter alone when `policy` is empty). Every HTML page of every server goes out so.
void sendPage(HttpResponse& response, int status, std::string_view page,
              std::string_view policy = {});
// The same with status 200.
void sendPage(HttpResponse& response, std::string_view page, std::string_view policy = {});

}  // namespace quillon
