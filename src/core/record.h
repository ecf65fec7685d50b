#pragma once
// JSON shapes of plain records, declared beside the record without pulling in the
// JSON library:
//
//   struct User {
//     int64_t id = 0;
//     std::string email;
//     static constexpr auto fields() {
//       return std::tuple{field("id", &User::id), field("email", &User::email, omitEmpty)};
//     }
//   };
//
// Members are written in the order listed. core/json.h encodes and decodes them.
//
// An enum travels as one of its names. The names are declared beside the enum by a
// function that argument-dependent lookup finds:
//
//   enum class Mode { token, image };
//   constexpr auto enumNames(Mode) {
//     return std::array{EnumName{Mode::token, "token"}, EnumName{Mode::image, "image"}};
//   }
//
// Decoding a name that is not in the list is an error.

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vel::core {

enum class Omit { never, empty };
inline constexpr Omit omitEmpty = Omit::empty;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Omit omit = Omit::never) {
  return Field<C, M>{name, member, omit};
}

template <class T>
concept JsonRecord = requires {
  T::fields();
};

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};
template <class E>
EnumName(E, const char*) -> EnumName<E>;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  enumNames(e).begin();
};

// The name of a value; empty for a value outside the list.
template <JsonEnum E>
constexpr std::string_view nameOf(E value) {
  for (const auto& n : enumNames(value)) {
    if (n.value == value) return n.name;
  }
  return {};
}

// The value of a name, compared exactly.
template <JsonEnum E>
constexpr std::optional<E> enumFrom(std::string_view name) {
  for (const auto& n : enumNames(E{})) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

}  // namespace vel::core

namespace vel {
using core::enumFrom;
using core::EnumName;
using core::field;
using core::nameOf;
using core::omitEmpty;
}  // namespace vel
