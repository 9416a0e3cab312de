/* Prints, as one JSON object, the layout and the constants of
 * purlane_modules.h as the C compiler sees them, for the bindings' tests to
 * compare with their own declarations (ctypes, koffi). */
#include <stddef.h>
#include <stdio.h>

#include "purlane_modules.h"

#define OFFSET(field) printf("\"%s\": %zu, ", #field, offsetof(prl_module_info, field))
#define CODE(name) printf("\"%s\": %d, ", #name, (int)name)

int main(void)
{
    printf("{\"size\": %zu, \"offsets\": {", sizeof(prl_module_info));
    OFFSET(path);
    OFFSET(serial);
    OFFSET(serial_length);
    OFFSET(version);
    OFFSET(identified);
    printf("\"status\": %zu}, ", offsetof(prl_module_info, status));
    printf("\"codes\": {");
    CODE(PRL_OK);
    CODE(PRL_E_NOT_FOUND);
    CODE(PRL_E_PERMISSION);
    CODE(PRL_E_BUSY);
    CODE(PRL_E_TIMEOUT);
    CODE(PRL_E_UNPLUGGED);
    CODE(PRL_E_UNEXPECTED_REPLY);
    CODE(PRL_E_NOT_IDENTIFIED);
    CODE(PRL_E_INVALID_ARGUMENT);
    CODE(PRL_E_AMBIGUOUS);
    CODE(PRL_E_IO);
    printf("\"PRL_E_NO_MEMORY\": %d}, ", (int)PRL_E_NO_MEMORY);
    printf("\"PRL_PATH_MAX\": %d, \"PRL_SERIAL_MAX\": %d, ", PRL_PATH_MAX, PRL_SERIAL_MAX);
    printf("\"PRL_REPLY_TIMEOUT_MS\": %d, \"PRL_BUSY_TIMEOUT_MS\": %d}\n", PRL_REPLY_TIMEOUT_MS,
           PRL_BUSY_TIMEOUT_MS);
    return 0;
}
