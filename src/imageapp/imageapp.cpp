#include "imageapp/imageapp.h"

namespace vel::imageapp {

App::~App() = default;

}  // namespace vel::imageapp
