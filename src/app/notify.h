#pragma once
// Desktop notifications: the service's only view of how the window tells the user
// something while it is not in front.

#include <string>

namespace vel::app {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether the window is the one the user is working in now.
  virtual bool InFront() const = 0;
  // Shows one notification; `id` names it, so a newer one with the same id replaces it.
  virtual void Notify(const std::string& id, const std::string& title, const std::string& body) = 0;
};

}  // namespace vel::app
