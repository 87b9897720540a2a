/*
 * Parses form-encoded bodies and query strings. percentDecode undoes escapes, formFields splits on
 * "&" and "=" and decodes both halves, and the map, lookup and request helpers all build on
 * formFields.
 */
#include "tests/support/wire.h"

namespace testbed {

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two more characters after it, so "ab%4" keeps "%4" as text. "a%20b+c" decodes to
    // "a b c".
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> formFields(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // "a=1&&b" yields ("a","1") then ("b",""). The empty piece between the ampersands is skipped,
    // and a piece without "=" keeps its whole text as the name because substr(0, npos) takes
    // everything.
    std::size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(percentDecode(piece.substr(0, eq)),
                     eq == std::string::npos ? "" : percentDecode(piece.substr(eq + 1)));
  }
  return out;
}

std::map<std::string, std::string> formMap(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : formFields(text)) out[name] = std::move(value);
  return out;
}

std::optional<std::string> formField(const std::string& text, const std::string& name) {
  for (auto& [k, v] : formFields(text)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::map<std::string, std::string> queryOf(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? std::map<std::string, std::string>{} : formMap(url.substr(q + 1));
}

std::string actionOf(const sdk::HttpRequest& request) {
  return formField(request.body, "Action").value_or("");
}

std::string operationOf(const sdk::HttpRequest& request) {
  if (auto target = sdk::findHeader(request.headers, "X-Amz-Target")) {
    // "X.GetParameter" gives "GetParameter". With no "." in the value, find returns npos and npos
    // + 1 wraps to 0, so the whole header value is returned.
    return target->substr(target->find('.') + 1);
  }
  return formField(request.body, "Action").value_or(request.method);
}

std::map<std::string, std::string> requestFields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : formFields(body)) {
    if (k != "Action" && k != "Version") out[k] = v;
  }
  return out;
}

std::vector<std::string> requestFieldLines(const sdk::HttpRequest& request) {
  std::vector<std::string> out;
  for (const auto& [k, v] : formFields(request.body)) {
    if (k != "Action" && k != "Version") out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace testbed
