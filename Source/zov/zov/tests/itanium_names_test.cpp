// Encoded names of the GNU toolchain read back to their qualified names.
#include "itanium_names.h"

#include <gtest/gtest.h>

using LEVEL_ZOVCLIENT::UndecorateItaniumName;

namespace {

struct Case {
    const char* symbol;
    const char* name;  // null: not read, the output left alone
};

const Case kCases[] = {
    {"_Znwy", "operator new"},
    {"_Znwm", "operator new"},
    {"_Znay", "operator new[]"},
    {"_ZnwyRKSt9nothrow_t", "operator new"},
    {"_ZnwySt11align_val_t", "operator new"},
    {"_ZdlPv", "operator delete"},
    {"_ZdlPvy", "operator delete"},
    {"_ZdaPv", "operator delete[]"},
    {"_Z3fooi", "foo"},
    {"_Z3foov.constprop.0", "foo"},
    {"_ZN2ns3fooEv", "ns::foo"},
    {"_ZNK2ns1A3getEv", "ns::A::get"},
    {"_ZN2ns1AC2Ev", "ns::A::A"},
    {"_ZN2ns1AD1Ev", "ns::A::~A"},
    {"_ZN1AplERKS_", "A::operator+"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector::push_back"},
    {"_ZNSt8ios_base4InitC1Ev", "std::ios_base::Init::Init"},
    {"_ZN12_GLOBAL__N_14leakEv", "(anonymous namespace)::leak"},
    {"_Z4swapIiEvRT_S1_", "swap"},
    {"malloc", nullptr},
    {"_ZTV1A", nullptr},       // vtable: data
    {"_ZZ4mainE1x", nullptr},  // local name
    {"_Z", nullptr},
    {"_Z99x", nullptr},        // length past the end
    {"_ZN", nullptr},
    {"_ZN1AC1", nullptr},      // no end of the nested name
};

TEST(ItaniumNames, ReadsTheNamePart) {
    for (const Case& c : kCases) {
        std::string out = "unchanged";
        bool ok = UndecorateItaniumName(c.symbol, &out);
        if (c.name != nullptr) {
            EXPECT_TRUE(ok) << c.symbol;
            EXPECT_EQ(out, c.name) << c.symbol;
        } else {
            EXPECT_FALSE(ok) << c.symbol;
            EXPECT_EQ(out, "unchanged") << c.symbol;
        }
    }
}

}  // namespace
