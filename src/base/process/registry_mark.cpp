/*
 * Keeps each mark as a number named after it under HKCU. IsSet treats a missing or unreadable
 * value as zero, and Set writes 1.
 */
#include "src/base/process/registry_mark.h"

#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"

namespace base {

RegistryMark::RegistryMark(std::string name)
    : name_(std::move(name)), key_(ProductEnv::Instance().GetRegKey(ComponentType::kOther) + "\\Mark") {}

bool RegistryMark::IsSet() const { return ReadRegDword(RegRoot::kCurrentUser, key_, name_, 0) != 0; }

bool RegistryMark::Set() const { return WriteRegDword(RegRoot::kCurrentUser, key_, name_, 1); }

}  // namespace base
