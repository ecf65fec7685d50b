/*
 * Gives a RateFunc that ignores its context and never fails.
 */
#include "fx/rate.h"

namespace vel::fx {

RateFunc Fixed(double rate, Source from) {
  return [rate, from](const Context&) -> Result<Rate> { return rateFrom(from, rate); };
}

}  // namespace vel::fx
