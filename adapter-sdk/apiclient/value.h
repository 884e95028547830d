// Values of any kind and decode targets.
//
// AnyValue holds one value of any JSON-writable type (or a byte stream, or
// nothing) behind a shared immutable holder; it is cheap to copy and safe to
// read from several threads. Target is a non-owning reference to a
// caller-owned value that a decoder can fill: a text, a json::Value, a
// JSON-bindable value (a record with a descriptor, a list, a map), or absent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "adapter-sdk/apiclient/io.h"
#include "goutils/errors/errors.h"
#include "goutils/json/json.h"

namespace apiclient {

class AnyValue {
 public:
  // No value.
  AnyValue() = default;
  AnyValue(std::nullptr_t) {}
  AnyValue(const char* text) : AnyValue(std::string(text)) {}
  AnyValue(std::string_view text) : AnyValue(std::string(text)) {}

  // Any JSON-writable value (held by copy).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::string_view> &&
             !std::is_pointer_v<std::remove_cvref_t<T>> && !std::is_array_v<std::remove_cvref_t<T>>)
  AnyValue(T&& value) : holder_(std::make_shared<Holder<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}

  // A byte stream: the body of a request sent without encoding. It has no
  // JSON form.
  static AnyValue Stream(std::shared_ptr<readCloserSeeker> stream) {
    AnyValue v;
    v.holder_ = std::make_shared<Holder<std::shared_ptr<readCloserSeeker>>>(std::move(stream));
    return v;
  }

  bool HasValue() const { return holder_ != nullptr; }

  // The held value when it is exactly of type T, else null.
  template <class T>
  const T* As() const {
    if (!holder_ || holder_->Type() != typeid(T)) return nullptr;
    return static_cast<const T*>(holder_->Get());
  }

  // The value written as compact JSON (no line feed), or the writer's error.
  goutils::errors::Result<std::string> MarshalJSON() const {
    if (!holder_) return std::string("null");
    return holder_->Marshal();
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& Type() const = 0;
    virtual const void* Get() const = 0;
    virtual goutils::errors::Result<std::string> Marshal() const = 0;
  };
  template <class T>
  struct Holder : HolderBase {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    const void* Get() const override { return &value; }
    goutils::errors::Result<std::string> Marshal() const override {
      if constexpr (std::is_same_v<T, std::shared_ptr<readCloserSeeker>>) {
        return goutils::errors::Fail(goutils::errors::New("json: unsupported type: byte stream"));
      } else if constexpr (std::is_invocable_v<T> || std::is_function_v<T>) {
        return goutils::errors::Fail(goutils::errors::New("json: unsupported type: function"));
      } else {
        return goutils::json::Marshal(value);
      }
    }
    T value;
  };
  std::shared_ptr<const HolderBase> holder_;
};

class Target {
 public:
  enum class Kind { kAbsent, kText, kValue, kBound };

  // No target.
  Target() = default;
  Target(std::nullptr_t) {}
  // A null pointer is treated as no target.
  Target(std::string* text) : kind_(text ? Kind::kText : Kind::kAbsent), text_(text) {
    if (!text) return;
    decode_ = [text](std::string_view d, std::size_t* n, std::size_t max) {
      return goutils::json::UnmarshalPrefix(d, *text, n, max);
    };
  }
  Target(goutils::json::Value* value) : kind_(value ? Kind::kValue : Kind::kAbsent), value_(value) {
    if (!value) return;
    decode_ = [value](std::string_view d, std::size_t* n, std::size_t max) {
      return goutils::json::UnmarshalPrefix(d, *value, n, max);
    };
  }
  // Any other value the JSON reader can bind (records above all).
  template <class R>
    requires(!std::is_same_v<R, std::string> && !std::is_same_v<R, goutils::json::Value> &&
             !std::is_const_v<R>)
  Target(R* bound) : kind_(bound ? Kind::kBound : Kind::kAbsent) {
    if (!bound) return;
    decode_ = [bound](std::string_view d, std::size_t* n, std::size_t max) {
      return goutils::json::UnmarshalPrefix(d, *bound, n, max);
    };
  }

  Kind kind() const { return kind_; }
  bool absent() const { return kind_ == Kind::kAbsent; }
  std::string* text() const { return text_; }
  goutils::json::Value* value() const { return value_; }

  // Reads the first JSON value of `data` into the target; `consumed` gets the
  // bytes up to its end; at most `max_values` list elements, map entries and
  // generic values are built (see json::UnmarshalPrefix). An absent target is
  // an error.
  goutils::errors::Status DecodeJSONPrefix(
      std::string_view data, std::size_t* consumed,
      std::size_t max_values = goutils::json::kUnlimitedValues) const {
    if (!decode_) return goutils::errors::New("json: cannot decode into an absent target");
    return decode_(data, consumed, max_values);
  }

 private:
  Kind kind_ = Kind::kAbsent;
  std::string* text_ = nullptr;
  goutils::json::Value* value_ = nullptr;
  std::function<goutils::errors::Status(std::string_view, std::size_t*, std::size_t)> decode_;
};

}  // namespace apiclient
