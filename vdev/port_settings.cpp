// The port settings of an open adapter: baud rate, character format, flow
// control, timeouts, USB transfer size, latency timer, and purging the line.
#include "vdev/bench.h"

extern "C" FT_STATUS WINAPI FT_SetBaudRate(FT_HANDLE handle, ULONG baud)
{
    const ReplayArg replay[] = {{"baud", baud}};
    return HandleCall(VDEV_FT_SetBaudRate, handle, Fmt("baud=%lu", static_cast<unsigned long>(baud)),
                      [baud](LONG slot, std::string *) {
                          // The FT232R's divisors reach from 183 baud to 3 Mbaud.
                          if (baud < 183 || baud > 3000000)
                              return static_cast<FT_STATUS>(FT_INVALID_BAUD_RATE);
                          AdapterOf(slot).line.baud = baud;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 1);
}

extern "C" FT_STATUS WINAPI FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity)
{
    const ReplayArg replay[] = {{"bits", wordLength}, {"stop", stopBits}, {"parity", parity}};
    return HandleCall(VDEV_FT_SetDataCharacteristics, handle,
                      Fmt("bits=%u stop=%u parity=%u", wordLength, stopBits, parity),
                      [wordLength, stopBits, parity](LONG slot, std::string *) {
                          if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
                              return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
                          // start bit + data bits + parity bit + stop bits
                          AdapterOf(slot).line.bitsPerByte = 1 + wordLength + (parity ? 1 : 0) + (stopBits == 2 ? 2 : 1);
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 3);
}

extern "C" FT_STATUS WINAPI FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff)
{
    const ReplayArg replay[] = {{"flow", flowControl}, {"xon", xon}, {"xoff", xoff}};
    return HandleCall(VDEV_FT_SetFlowControl, handle, Fmt("flow=0x%x xon=%u xoff=%u", flowControl, xon, xoff),
                      [](LONG, std::string *) { return static_cast<FT_STATUS>(FT_OK); }, replay, 3);
}

extern "C" FT_STATUS WINAPI FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs)
{
    const ReplayArg replay[] = {{"read", readTimeoutMs}, {"write", writeTimeoutMs}};
    return HandleCall(VDEV_FT_SetTimeouts, handle,
                      Fmt("read=%lu write=%lu", static_cast<unsigned long>(readTimeoutMs),
                          static_cast<unsigned long>(writeTimeoutMs)),
                      [readTimeoutMs, writeTimeoutMs](LONG slot, std::string *) {
                          AdapterOf(slot).line.readTimeoutMs = readTimeoutMs;
                          AdapterOf(slot).line.writeTimeoutMs = writeTimeoutMs;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 2);
}

extern "C" FT_STATUS WINAPI FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize)
{
    const ReplayArg replay[] = {{"in", inTransferSize}, {"out", outTransferSize}};
    return HandleCall(VDEV_FT_SetUSBParameters, handle,
                      Fmt("in=%lu out=%lu", static_cast<unsigned long>(inTransferSize),
                          static_cast<unsigned long>(outTransferSize)),
                      [inTransferSize](LONG slot, std::string *) {
                          // The IN size must be a multiple of 64 from 64 to 64 KiB.
                          if (inTransferSize < 64 || inTransferSize > 65536 || inTransferSize % 64 != 0)
                              return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
                          AdapterOf(slot).line.inTransferBytes = inTransferSize;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 2);
}

extern "C" FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latencyMs)
{
    const ReplayArg replay[] = {{"ms", latencyMs}};
    return HandleCall(VDEV_FT_SetLatencyTimer, handle, Fmt("latency=%u", latencyMs), [latencyMs](LONG slot, std::string *) {
        // Some adapters refuse the shortest timers; the old setting stays.
        int min = PlanOf(slot).latencyMin;
        if (latencyMs < min) {
            TraceLine(Fmt("LATENCY adapter=%d refused=%u min=%d", g_slots[slot].adapter, latencyMs, min));
            return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
        }
        AdapterOf(slot).line.latencyMs = latencyMs;
        return static_cast<FT_STATUS>(FT_OK);
    }, replay, 1);
}

extern "C" FT_STATUS WINAPI FT_Purge(FT_HANDLE handle, ULONG mask)
{
    const ReplayArg replay[] = {{"mask", mask}};
    return HandleCall(VDEV_FT_Purge, handle, Fmt("mask=%lu", static_cast<unsigned long>(mask)), [mask](LONG slot, std::string *) {
        PurgeLine(&AdapterOf(slot).line, mask, SimNow());
        return static_cast<FT_STATUS>(FT_OK);
    }, replay, 1);
}
