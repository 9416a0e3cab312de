/*
 * A program outside the project that uses the installed library: includes
 * <purlane.h> from the installed include folder, links libPurlane and calls
 * it. Prints the results and which libPurlane the loader mapped, so the test
 * can check that it is the installed one.
 */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <purlane.h>

static int PrintPurlane(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    (void)data;
    if (strstr(info->dlpi_name, "libPurlane") != NULL)
        printf("library=%s\n", info->dlpi_name);
    return 0;
}

int main(void)
{
    unsigned char serial[PRL_SERIAL_MAX + 1] = {0};
    unsigned char connect = PRL_Connect();
    unsigned char disconnect = PRL_Disconnect();
    unsigned char relay = PRL_ReadRele(1);
    unsigned char length = PRL_GetSerialNumber(serial);

    printf("connect=%u\ndisconnect=%u\nread=%u\nserial=%u\n", connect, disconnect, relay, length);
    dl_iterate_phdr(PrintPurlane, NULL);
    return 0;
}
