/*
 * Demangles a type's runtime name into readable text, which the missing-provider error puts into
 * its message.
 */
#include "app/ui/navigation/scope.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zentrel {

QString scopeTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so free releases it, after fromUtf8 has copied
  // the text.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                               std::free);
  return QString::fromUtf8(status == 0 && name ? name.get() : type.name());
}

ProviderNotFoundError::ProviderNotFoundError(const std::type_info& type)
    : std::logic_error(("No provider of " + scopeTypeName(type) + " above this screen.").toStdString()) {}

}  // namespace zentrel
