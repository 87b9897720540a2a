#include "sdk/model.h"

#include <map>
#include <mutex>
#include <vector>

#include "sdk/errors.h"

namespace sdk {

// Defined in the generated models_data.cpp (see embed_models.cmake).
const std::map<std::string, std::string>& embeddedModels();

namespace {

// Builds the JSON of an embedded model. The general parser looks every key of an object up
// among the keys before it (an ordered object is a list), which is most of its cost on a model
// of hundreds of shapes; the model files are written from dictionaries, so their keys are
// unique and each is appended as it comes.
class ModelBuilder : public nlohmann::json_sax<Json> {
 public:
  Json take() { return std::move(result_); }

  bool null() override { return add(Json()); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back({true, {}, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back({false, {}, {}, {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // An object or array being read. Its members are gathered where they can move, and the
  // object is made once at its end (growing an object copies its members: their keys are const).
  struct Open {
    bool object;
    std::string key;  // the key of the next member, in an object
    std::vector<std::pair<std::string, Json>> members;
    Json::array_t items;
  };

  bool add(Json v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (Open& into = stack_.back(); into.object) {
      into.members.emplace_back(std::move(into.key), std::move(v));
    } else {
      into.items.push_back(std::move(v));
    }
    return true;
  }

  bool close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    if (!done.object) return add(Json(std::move(done.items)));
    Json object = Json::object();
    auto& fields = object.get_ref<Json::object_t&>();
    fields.reserve(done.members.size());
    for (auto& [key, value] : done.members) fields.emplace_back(std::move(key), std::move(value));
    return add(std::move(object));
  }

  std::vector<Open> stack_;
  Json result_;
  std::string error_;
};

Json parseModelText(const std::string& text, const std::string& what) {
  ModelBuilder builder;
  if (!Json::sax_parse(text, &builder)) {
    throw Error("Embedded model " + what + " does not parse: " + builder.error());
  }
  return builder.take();
}

Json parseEmbedded(const std::string& file) {
  const auto& files = embeddedModels();
  auto it = files.find(file);
  if (it == files.end()) return Json::object();
  return parseModelText(it->second, file);
}

std::shared_ptr<const ServiceModel> build(const std::string& service) {
  auto model = std::make_shared<ServiceModel>();
  model->name = service;
  const std::string file = service + ".service.json";
  model->service.setText(&embeddedModels().at(file), file, {"metadata", "operations", "shapes"});
  Json pages = parseEmbedded(service + ".paginators.json");
  model->paginators = pages.contains("pagination") ? pages["pagination"] : Json::object();
  Json waiters = parseEmbedded(service + ".waiters.json");
  model->waiters = waiters.contains("waiters") ? waiters["waiters"] : Json::object();
  return model;
}

}  // namespace

ModelDocument& ModelDocument::operator=(const ModelDocument& other) {
  if (this != &other) *this = Json(other.get());
  return *this;
}

ModelDocument& ModelDocument::operator=(Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = std::move(value);
  text_ = nullptr;
  ready_.store(true, std::memory_order_release);
  return *this;
}

void ModelDocument::setText(const std::string* text, std::string what,
                            std::vector<std::string> required) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = Json();
  text_ = text;
  what_ = std::move(what);
  required_ = std::move(required);
  ready_.store(false, std::memory_order_release);
}

const Json& ModelDocument::get() const {
  if (ready_.load(std::memory_order_acquire)) return value_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_.load(std::memory_order_relaxed)) {
    Json value = parseModelText(*text_, what_);
    for (const auto& key : required_) {
      if (!value.contains(key)) throw Error("Embedded model " + what_ + " lacks " + key);
    }
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
  }
  return value_;
}

const Json& ServiceModel::operation(const std::string& op) const {
  const Json& ops = service.at("operations");
  auto it = ops.find(op);
  if (it == ops.end()) throw Error("Unknown operation " + op + " of service " + name);
  return *it;
}

const Json& ServiceModel::shape(const std::string& shapeName) const {
  const Json& shapes = service.at("shapes");
  auto it = shapes.find(shapeName);
  if (it == shapes.end()) throw Error("Unknown shape " + shapeName + " in the model of " + name);
  return *it;
}

std::string ServiceModel::signingName() const {
  const Json& meta = metadata();
  if (auto it = meta.find("signingName"); it != meta.end()) return it->get<std::string>();
  return meta.at("endpointPrefix").get<std::string>();
}

std::shared_ptr<const ServiceModel> loadModel(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  if (!embeddedModels().count(service + ".service.json")) {
    throw Error("Unknown service " + service);
  }
  auto model = build(service);
  cache.emplace(service, model);
  return model;
}

}  // namespace sdk
