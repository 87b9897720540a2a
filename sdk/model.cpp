#include "sdk/model.h"

#include <map>
#include <tuple>
#include <mutex>
#include <vector>

#include "sdk/errors.h"
#include "sdk/model_tables.h"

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

std::shared_ptr<const ServiceModel> build(const std::string& service,
                                          const detail::ModelTables& tables) {
  auto model = std::make_shared<ServiceModel>();
  model->name = service;
  model->tables = &tables;
  const auto& files = embeddedModels();
  for (auto [part, key, document] :
       {std::tuple{".paginators.json", "pagination", &model->paginators},
        std::tuple{".waiters.json", "waiters", &model->waiters}}) {
    if (auto it = files.find(service + part); it != files.end()) {
      document->setText(&it->second, service + part, key);
    }
  }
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

void ModelDocument::setText(const std::string* text, std::string what, std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = Json();
  text_ = text;
  what_ = std::move(what);
  key_ = std::move(key);
  ready_.store(false, std::memory_order_release);
}

const Json& ModelDocument::get() const {
  if (ready_.load(std::memory_order_acquire)) return value_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_.load(std::memory_order_relaxed)) {
    Json value = parseModelText(*text_, what_);
    auto it = value.find(key_);
    value_ = it == value.end() ? Json::object() : std::move(*it);
    ready_.store(true, std::memory_order_release);
  }
  return value_;
}

std::shared_ptr<const ServiceModel> loadModel(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ServiceModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(service); it != cache.end()) return it->second;
  const detail::ModelTables* tables = detail::embeddedTables(service);
  if (!tables) throw Error("Unknown service " + service);
  auto model = build(service, *tables);
  cache.emplace(service, model);
  return model;
}

}  // namespace sdk
