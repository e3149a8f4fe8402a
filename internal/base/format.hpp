// Go-style formatting for messages: Sprintf with %v, %s, %q, %d, %f, %g, %t,
// %x and %w, and Errorf, whose %w keeps the wrapped error as the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik {

// One formatting argument. Lists of texts or numbers print as "[a b]".
class FmtArg {
 public:
  struct Nil {};
  using List = std::vector<FmtArg>;
  using Value = std::variant<Nil, std::string, int64_t, uint64_t, double, bool, Error, List>;

  FmtArg() : v_(Nil{}) {}
  FmtArg(std::nullptr_t) : v_(Nil{}) {}
  FmtArg(const char* s) : v_(s ? Value(std::string(s)) : Value(Nil{})) {}
  FmtArg(std::string s) : v_(std::move(s)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(char c) : v_(int64_t{c}) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) FmtArg(I i)
      : v_(integral(i)) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  FmtArg(Error e) : v_(e ? Value(std::move(e)) : Value(Nil{})) {}
  template <typename T>
  FmtArg(const std::vector<T>& list) {
    List items;
    items.reserve(list.size());
    for (const auto& item : list) items.emplace_back(item);
    v_ = std::move(items);
  }
  // A duration prints as Go does: "1.5s", "850ms", "2m3s".
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d);

  const Value& value() const { return v_; }

 private:
  // Built in place: assigning over a default Nil made g++ see the string
  // alternative as maybe uninitialised in every inlined argument list.
  template <typename I>
  static Value integral(I i) {
    if constexpr (std::is_signed_v<I>) return Value(std::in_place_type<int64_t>, i);
    else return Value(std::in_place_type<uint64_t>, i);
  }

  Value v_;
};

// Go's time.Duration text for a number of nanoseconds: "1.5s", "850ms", "1h2m3s", "0s".
std::string FormatDuration(int64_t nanoseconds);

template <typename Rep, typename Period>
FmtArg::FmtArg(std::chrono::duration<Rep, Period> d)
    : v_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}

// Go's shortest %v text of a float: "0.5", "1e+06", "1.5e-05", "100000".
std::string FormatFloat(double d);

// Go's %q: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, Args&&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(std::forward<Args>(args))...});
}

// Formats the message; a %w argument (an Error) becomes the cause.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
Error Errorf(std::string_view format, Args&&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(std::forward<Args>(args))...});
}

// The same, ready to return from a function that returns Result<T>.
template <typename... Args>
std::unexpected<Error> Failf(std::string_view format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace tarnvik
