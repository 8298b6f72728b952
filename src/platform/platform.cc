#include "platform/platform.h"

namespace platform {
namespace {

Platform* installed = nullptr;

}  // namespace

Platform& Current() { return installed ? *installed : Native(); }

ScopedPlatform::ScopedPlatform(Platform* replacement) : previous_(installed) {
  installed = replacement;
}

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

}  // namespace platform
