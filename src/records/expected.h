// A value, or what went wrong instead: the one shape of every result in the program. The failure's form is a
// parameter: the core's `error::MailError` for mail operations (`error::Result`), a text for the JSON readers
// (`json::Parsed`) and the updater (`updater::Outcome`).
#pragma once

#include <utility>
#include <variant>

namespace error {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Expected failure(E e) { return Expected(std::in_place_index<1>, std::move(e)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // What went wrong; only when !ok().
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 protected:
  template <std::size_t I, class A>
  Expected(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}

 private:
  std::variant<T, E> v_;
};

}  // namespace error
