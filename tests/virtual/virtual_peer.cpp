// Another program using a virtual module through the device seam, for the
// tests that need a second process: it opens the module at PATH in the state
// file STATE, then runs COUNT exchanges of command CODE, each in its turn
// (the module's exchange lock held from the request to the reply, what
// others' exchanges left in its read channel thrown away first).
//
//   virtual_peer STATE PATH CODE COUNT
// Exit status: 0 every exchange got its own reply, 1 usage or open failed,
// 2 a reply did not come, 3 a reply was not the one asked for, 4 no turn.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "device.h"
#include "virtual_backend.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: virtual_peer STATE PATH CODE COUNT\n");
        return 1;
    }
    vm_use_file(argv[1]);
    const char *path = argv[2];
    const auto code = static_cast<unsigned char>(std::strtoul(argv[3], nullptr, 0));
    const long count = std::strtol(argv[4], nullptr, 10);
    prl_channel w = prl_dev_open(path, PRL_ACCESS_WRITE), r = prl_dev_open(path, PRL_ACCESS_READ);
    prl_lock lock = prl_dev_lock_open(path);
    if (w == nullptr || r == nullptr || lock == nullptr)
        return 1;
    int status = 0;
    for (long i = 0; i < count && status == 0; i++) {
        if (prl_dev_lock_take(lock, 10000) != PRL_IO_OK) {
            status = 4;
            break;
        }
        prl_dev_discard_input(r);
        std::array<unsigned char, PRL_REPORT_SIZE> request{}, reply{};
        request[1] = code;
        if (prl_dev_write(w, request.data()) != PRL_IO_OK || prl_dev_read(r, reply.data()) != PRL_IO_OK)
            status = 2;
        else if (reply[1] != code)
            status = 3;
        prl_dev_lock_give(lock);
    }
    prl_dev_lock_close(lock);
    prl_dev_close(w);
    prl_dev_close(r);
    return status;
}
