#include "platform/json.h"

#include <sstream>

#include "platform/no_destructor.h"
#include "platform/text.h"

namespace quillon {
namespace {

// The encoder's output holds these characters only inside strings, so replacing them afterwards
// is exact. They are escaped so a JSON text can sit inside HTML and script without ending either.
std::string escapeForHTML(std::string text) {
  if (text.find_first_of("<>&\xE2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string encode(const J& value, int indent) {
  return escapeForHTML(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Status wrongType(const Json& value, std::string_view key, const char* type) {
  return Status::error(std::string("json: cannot read ") + value.type_name() + " into field " +
                       std::string(key) + " of type " + type);
}

}  // namespace

std::string encodeJSON(const Json& value) { return encode(value, -1); }
std::string encodeJSON(const OrderedJson& value) { return encode(value, -1); }
std::string encodeIndentedJSON(const OrderedJson& value) { return encode(value, 2); }

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Status::error(std::string("json: ") + e.what());
  }
}

Result<Json> parseFirstJSON(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return Status::error(std::string("json: ") + e.what());
  }
  return value;
}

const Json* findField(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> numberAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> boolAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool trueAt(const Json& object, std::string_view key) {
  return boolAt(object, key).value_or(false);
}

std::string textAt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

const Json& objectAt(const Json& object, std::string_view key) {
  // Never destroyed: a connection thread may still read through it while the process exits.
  static const NoDestructor<Json> empty(Json::object());
  const Json* v = member(object, key);
  return v != nullptr && v->is_object() ? *v : *empty;
}

const Json& arrayAt(const Json& object, std::string_view key) {
  static const NoDestructor<Json> empty(Json::array());
  const Json* v = member(object, key);
  return v != nullptr && v->is_array() ? *v : *empty;
}

Status readField(const Json& object, std::string_view key, std::string& out) {
  const Json* v = findField(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status readField(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = findField(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return wrongType(*v, key, "int64");
}

Status readField(const Json& object, std::string_view key, bool& out) {
  const Json* v = findField(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return wrongType(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status readField(const Json& object, std::string_view key, double& out) {
  const Json* v = findField(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return wrongType(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Status readObjectField(const Json& object, std::string_view key, Json& out) {
  const Json* v = findField(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return wrongType(*v, key, "object");
  out = *v;
  return {};
}

}  // namespace quillon
