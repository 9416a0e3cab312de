/*
 * reports.c - the report exchange and the four command functions.
 *
 * Every command tests the connection and its arguments, fills a zeroed
 * 65-byte request, runs one exchange and judges the reply by its contents
 * alone. Both buffers live on the call's stack.
 */
#include <string.h>

#include "internal.h"
#include "purlane.h"

void ExchangeReport(const unsigned char *request, unsigned char *reply)
{
    if (DiscardBeforeWrite) {
        prl_dev_discard_input(ReadHandle);
        DiscardBeforeWrite = 0;
    }
    /* Neither result decides anything: a failed read leaves the reply all
     * zero, and code 0 matches no command. A timeout is remembered so that
     * a late reply cannot pose as the next one. */
    (void)prl_dev_write(WriteHandle, request);
    if (prl_dev_read(ReadHandle, reply) == PRL_IO_TIMEOUT)
        DiscardBeforeWrite = 1;
}

/* Run command @p code with parameters @p p2, @p p3; the reply lands in
 * @p reply. */
static void Exchange(unsigned char code, unsigned char p2, unsigned char p3,
                     unsigned char reply[REPORT_SIZE])
{
    unsigned char request[REPORT_SIZE];
    memset(request, 0, sizeof request);
    memset(reply, 0, REPORT_SIZE);
    request[1] = code;
    request[2] = p2;
    request[3] = p3;
    ExchangeReport(request, reply);
}

unsigned char IdentifyModule(void)
{
    unsigned char reply[REPORT_SIZE];
    if (!ConnectionUsable())
        return 0;
    Exchange(CMD_IDENTIFY, 0, 0, reply);
    return reply[1] == CMD_IDENTIFY && reply[2] == MODULE_SIGNATURE;
}

PRL_API unsigned char PRL_CALL PRL_GetSerialNumber(unsigned char *destination)
{
    unsigned char reply[REPORT_SIZE];
    unsigned char count;
    if (!ConnectionUsable() || destination == NULL)
        return 0;
    Exchange(CMD_GET_SERIAL, 0, 0, reply);
    if (reply[1] != CMD_GET_SERIAL)
        return 0;
    /* The count byte may say up to 255, but the reply carries at most 62
     * bytes: never copy more than the reply holds. */
    count = reply[2];
    if (count > SERIAL_IN_REPLY)
        count = SERIAL_IN_REPLY;
    memcpy(destination, reply + 3, count);
    return count;
}

PRL_API unsigned char PRL_CALL PRL_GetVersion(void)
{
    unsigned char reply[REPORT_SIZE];
    if (!ConnectionUsable())
        return 0;
    Exchange(CMD_GET_VERSION, 0, 0, reply);
    return reply[1] == CMD_GET_VERSION ? reply[2] : 0;
}

PRL_API unsigned char PRL_CALL PRL_ReadRele(unsigned char relay)
{
    unsigned char reply[REPORT_SIZE];
    unsigned char index;
    if (!ConnectionUsable() || relay < 1 || relay > 2)
        return RELAY_ERROR;
    index = (unsigned char)(relay - 1);
    Exchange(CMD_READ_RELAY, index, 0, reply);
    if (reply[1] != CMD_READ_RELAY || reply[2] != index || reply[3] > 1)
        return RELAY_ERROR;
    return reply[3] == 1 ? RELAY_ON : RELAY_OFF;
}

PRL_API unsigned char PRL_CALL PRL_WriteRele(unsigned char relay, unsigned char state)
{
    unsigned char reply[REPORT_SIZE];
    if (!ConnectionUsable() || relay < 1 || relay > 2 || state > 1)
        return 0;
    Exchange(CMD_WRITE_RELAY, (unsigned char)(relay - 1), state, reply);
    return reply[1] == CMD_WRITE_RELAY && reply[2] == 1;
}
