#include "fx/rate.h"

namespace vel::fx {

RateFunc Fixed(double rate, std::string source) {
  return [rate, source = std::move(source)](const Context&) -> Result<Rate> {
    return Rate{rate, source, ""};
  };
}

}  // namespace vel::fx
