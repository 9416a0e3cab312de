/*
 * connection.c - the connection state and the two calls that change it.
 *
 * PRL_Connect drops whatever is open, then hands the search to the discovery
 * code (device/discovery.c). PRL_Disconnect closes a usable connection.
 */
#include "internal.h"
#include "purlane.h"

prl_channel WriteHandle;
prl_channel ReadHandle;
unsigned char Connected;
unsigned char DiscardBeforeWrite;

/* Implemented with the discovery walk; called with Connected at 0 and both
 * channels closed. */
unsigned char ConnectToModule(void);

int ConnectionUsable(void)
{
    return Connected != 0 && WriteHandle != NULL && ReadHandle != NULL;
}

void CloseChannels(void)
{
    if (WriteHandle != NULL) {
        prl_dev_close(WriteHandle);
        WriteHandle = NULL;
    }
    if (ReadHandle != NULL) {
        prl_dev_close(ReadHandle);
        ReadHandle = NULL;
    }
    DiscardBeforeWrite = 0;
}

PRL_API unsigned char PRL_CALL PRL_Connect(void)
{
    Connected = 0;
    CloseChannels();
    return ConnectToModule();
}

PRL_API unsigned char PRL_CALL PRL_Disconnect(void)
{
    if (!ConnectionUsable())
        return 0;
    CloseChannels();
    Connected = 0;
    return 1;
}
