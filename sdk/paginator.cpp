// Pages of a paginated operation, driven by the model's paginator (botocore paginators-1 form:
// input_token and output_token as one name or lists of them, output tokens as path
// expressions such as "NextMarker || Contents[-1].Key", optional more_results).
#include <utility>
#include <vector>

#include "sdk/client.h"
#include "sdk/shape_plan.h"
#include "sdk/waiter.h"

namespace sdk {
namespace {

std::vector<std::string> names(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) out.push_back(v.get<std::string>());
  }
  return out;
}

// The next page's token parameters (absent token: null), or nullopt after the last page.
std::optional<Json> nextTokens(const Json& paginator, const Json& page) {
  if (paginator.contains("more_results") &&
      !isTruthy(searchPath(paginator["more_results"].get<std::string>(), page))) {
    return std::nullopt;
  }
  const std::vector<std::string> inputs = names(paginator.value("input_token", Json()));
  const std::vector<std::string> outputs = names(paginator.value("output_token", Json()));
  if (inputs.empty() || inputs.size() != outputs.size()) {
    throw Error("Paginator with mismatched input_token and output_token");
  }
  Json tokens = Json::object();
  bool any = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Json token = searchPath(outputs[i], page);
    // An empty string is no token.
    if (!isTruthy(token)) token = nullptr;
    any = any || !token.is_null();
    tokens[inputs[i]] = std::move(token);
  }
  if (!any) return std::nullopt;
  return tokens;
}

// Tokens as text, to tell whether a listing hands back one it gave before.
std::string tokenText(const Json& tokens) {
  try {
    return tokens.dump();
  } catch (const Json::exception&) {
    throw Error("A page token is not valid UTF-8 text");
  }
}

// The token parameters of `params` in the form nextTokens() gives them, as text.
std::string tokenKey(const Json& paginator, const Json& params) {
  Json tokens = Json::object();
  for (const std::string& name : names(paginator.value("input_token", Json()))) {
    auto it = params.find(name);
    tokens[name] = it != params.end() && isTruthy(*it) ? *it : Json();
  }
  return tokenText(tokens);
}

}  // namespace

Pages::Pages(const Client* client, std::string operation, Json params)
    : client_(client), operation_(std::move(operation)), params_(std::move(params)) {}

std::optional<Json> Pages::next() {
  if (done_) return std::nullopt;
  Json page = client_->call(operation_, params_);
  const Json& paginators = client_->model().paginators;
  if (!paginators.is_object() || !paginators.contains(operation_)) {
    done_ = true;
    return page;
  }
  std::optional<Json> tokens = nextTokens(paginators.at(operation_), page);
  if (!tokens) {
    done_ = true;
    return page;
  }
  // A service that hands back a token of this listing again would be asked for the same pages
  // forever.
  if (seenTokens_.empty()) seenTokens_.insert(tokenKey(paginators.at(operation_), params_));
  if (!seenTokens_.insert(tokenText(*tokens)).second) {
    done_ = true;
    throw Error("The pages of " + operation_ + " repeat: the service sent a token of this " +
                "listing a second time");
  }
  for (const auto& [name, token] : tokens->items()) {
    if (token.is_null()) {
      params_.erase(name);
    } else {
      params_[name] = token;
    }
  }
  return page;
}

Pages Client::pages(const std::string& operation, const Json& params) const {
  // An unknown operation fails here, not at the first page.
  detail::planOf(*model_).operation(operation);
  return Pages(this, operation, params.is_null() ? Json::object() : params);
}

std::vector<Json> Client::paginate(const std::string& operation, const Json& params) const {
  std::vector<Json> all;
  Pages p = pages(operation, params);
  while (std::optional<Json> page = p.next()) all.push_back(std::move(*page));
  return all;
}

}  // namespace sdk
