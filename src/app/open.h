#pragma once
// Opening pages outside the window: the site's own pages, the payment page of a
// pending order and the outside apps' download pages in the user's browser, and
// Magpie's own window at one of its pages. The addresses are made here from the
// site's configured base, fixed paths and the configured download pages; the page
// only names a target.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/process.h"
#include "core/record.h"

namespace vel::app {

enum class OpenTarget {
  site,
  orders,
  site_usage,
  register_,
  forgot_password,
  payment,
  harnesses,  // Magpie's own window at its tools page
  usage,      // Magpie's own window at its usage page
  cherry_download,
  magpie_download,
};
constexpr auto enumNames(OpenTarget) {
  using enum OpenTarget;
  return std::array{EnumName{site, "site"},
                    EnumName{orders, "orders"},
                    EnumName{site_usage, "site-usage"},
                    EnumName{register_, "register"},
                    EnumName{forgot_password, "forgot-password"},
                    EnumName{payment, "payment"},
                    EnumName{harnesses, "harnesses"},
                    EnumName{usage, "usage"},
                    EnumName{cherry_download, "cherry-download"},
                    EnumName{magpie_download, "magpie-download"}};
}

// The body of POST /local/open.
struct Destination {
  std::optional<OpenTarget> target;
  std::optional<int64_t> order_id;  // payment
  std::string email;                // register and forgot-password: filled in on the site
  std::string lang;                 // the page's language, used when the site has it
  static constexpr auto fields() {
    using D = Destination;
    return std::tuple{field("target", &D::target), field("order_id", &D::order_id),
                      field("email", &D::email), field("lang", &D::lang)};
  }
};

struct Opened {
  bool opened = false;
  std::optional<bool> already_running;
  static constexpr auto fields() {
    return std::tuple{field("opened", &Opened::opened),
                      field("already_running", &Opened::already_running, omitEmpty)};
  }
};

// Hands an absolute address to the browser.
using OpenURL = std::function<Error(const std::string& url)>;

// The system's opener: xdg-open, or `open` on macOS.
std::string systemOpener();

// An OpenURL that starts `program` with the address as its only argument, detached,
// through `runner`. The environment is this process's (the opener needs the desktop
// session's variables).
OpenURL programOpener(core::ProcessRunner& runner, std::string program);

// The site address of a target of the site other than payment; empty for the others. `base` is
// the site's base address; `lang` is used when it is one of the site's languages and
// `email` when it has an e-mail's shape.
std::string siteAddress(std::string_view base, OpenTarget target, std::string_view email,
                        std::string_view lang);

// The order file of a created top-up order: the site's Payment answer, kept per user.
std::string orderFile(int64_t userId, int64_t orderId);

}  // namespace vel::app
