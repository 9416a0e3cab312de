// ParseHardwareId on arbitrary strings. The input, cut at its first zero
// byte, becomes a heap string with its terminating NUL and nothing after it,
// so AddressSanitizer sees any read past the end. The fields go to 4-byte heap
// buffers for the same reason. The result is compared with a reference parse
// written here by index: a 1 must come with both fields inside the string, in
// the places the rule gives, and a 0 exactly when the rule finds no fields.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    char *id = new char[text.size() + 1];
    std::memcpy(id, text.c_str(), text.size() + 1);
    char *vendor = new char[4];
    char *product = new char[4];

    const int result = ParseHardwareId(id, vendor, product);
    const HardwareIdFields want = ReferenceParse(text);

    FUZZ_CHECK(result == 0 || result == 1, "result %d", result);
    FUZZ_CHECK(result == (want.found ? 1 : 0), "\"%s\": got %d, want %d", text.c_str(), result,
               want.found ? 1 : 0);
    if (result == 1) {
        FUZZ_CHECK(want.vendor + 4 <= text.size() && want.product + 4 <= text.size(),
                   "fields outside the string");
        FUZZ_CHECK(std::memcmp(vendor, id + want.vendor, 4) == 0, "\"%s\": vendor field differs",
                   text.c_str());
        FUZZ_CHECK(std::memcmp(product, id + want.product, 4) == 0, "\"%s\": product field differs",
                   text.c_str());
    }
    delete[] product;
    delete[] vendor;
    delete[] id;
    return 0;
}
