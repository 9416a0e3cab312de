/* Prints, as one JSON object, the layout and the constants of
 * purlane_modules.h as the C compiler sees them, for the bindings' tests to
 * compare with their own declarations (ctypes, koffi). Every result code
 * comes from the header's one list of them, so a code added there shows up
 * here and in those comparisons. */
#include <stddef.h>
#include <stdio.h>

#include "purlane_modules.h"

#define OFFSET(type, field) printf("\"%s\": %zu, ", #field, offsetof(type, field))
/* rows of the result list, a comma before all but an object's first */
#define CODE(name, value, id, text, cxx) printf("%s\"%s\": %d", n++ ? ", " : "", #name, (int)name);
#define NAME(name, value, id, text, cxx) printf("%s\"%s\": \"%s\"", n++ ? ", " : "", #name, id);

int main(void)
{
    printf("{\"size\": %zu, \"offsets\": {", sizeof(prl_module_info));
    OFFSET(prl_module_info, path);
    OFFSET(prl_module_info, serial);
    OFFSET(prl_module_info, serial_length);
    OFFSET(prl_module_info, version);
    OFFSET(prl_module_info, identified);
    printf("\"status\": %zu}, ", offsetof(prl_module_info, status));
    printf("\"board_size\": %zu, \"board_offsets\": {", sizeof(prl_board_info));
    OFFSET(prl_board_info, module);
    OFFSET(prl_board_info, kind);
    printf("\"relays\": %zu}, ", offsetof(prl_board_info, relays));
    /* keyed by the C names: the codes, and prl_result_name's names */
    int n = 0;
    printf("\"codes\": {");
    PRL_RESULT_LIST(CODE, CODE)
    n = 0;
    printf("}, \"names\": {");
    PRL_RESULT_LIST(NAME, NAME)
    printf("}, ");
    printf("\"kinds\": {\"PRL_KIND_UNKNOWN\": %d, \"PRL_KIND_PURLANE\": %d, \"PRL_KIND_HID_RELAY\": %d}, ",
           PRL_KIND_UNKNOWN, PRL_KIND_PURLANE, PRL_KIND_HID_RELAY);
    printf("\"PRL_PATH_MAX\": %d, \"PRL_SERIAL_MAX\": %d, \"PRL_RELAYS_MAX\": %d, ", PRL_PATH_MAX,
           PRL_SERIAL_MAX, PRL_RELAYS_MAX);
    printf("\"PRL_REPLY_TIMEOUT_MS\": %d, \"PRL_BUSY_TIMEOUT_MS\": %d}\n", PRL_REPLY_TIMEOUT_MS,
           PRL_BUSY_TIMEOUT_MS);
    return 0;
}
