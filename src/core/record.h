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

#include <string_view>
#include <tuple>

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

}  // namespace vel::core

namespace vel {
using core::field;
using core::omitEmpty;
}  // namespace vel
