// Names of routines as the Itanium C++ ABI encodes them (the GNU toolchain's
// "_Z..." symbols), read back to their qualified name.
#ifndef ZOV_ITANIUM_NAMES_H
#define ZOV_ITANIUM_NAMES_H

#include <string>

namespace LEVEL_ZOVCLIENT {

// The qualified name of an encoded routine, without parameters, return type
// or template arguments ("_Znwy" -> "operator new", "_ZN2ns3fooEi" ->
// "ns::foo"). False, and out unchanged, for anything it does not read: a
// plain C name, data and vtable names, forms it does not know.
bool UndecorateItaniumName(const std::string& symbol, std::string* out);

}  // namespace LEVEL_ZOVCLIENT

#endif
