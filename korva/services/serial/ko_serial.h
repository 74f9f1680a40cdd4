#pragma once
// The serial port: a device file held exclusively, its line fixed to 8N1 at one of the
// accepted rates, and every read and write bounded by the port's time-out. Also lists the
// host's serial ports.

#include <atomic>

#include "korva/core/ko_container.h"
#include "korva/core/ko_string.h"

class KoStringCollection;

class KORVA_API KoSerial : public KoObject {
public:
    // Closed, empty path, 115200 baud, 2000 ms.
    KoSerial();
    ~KoSerial() override;
    KoSerial(const KoSerial&) = delete;
    KoSerial& operator=(const KoSerial&) = delete;

    // Opens a closed port. A name without a leading "/" is taken from /dev. Accepted rates:
    // 2400, 4800, 9600, 19200, 115200, 230400, 460800, 921600, 2000000; any other throws
    // InvalidArgument (8192). Failures leave the port closed: DeviceOpenFailed (5376) when
    // the device cannot be had (also when another holds it), DeviceOperationFailed (5632)
    // when the line refuses the settings.
    void Connect(KoString* name, KoInt64 rate);
    void Connect(const KoWChar* name, KoInt64 rate);
    void Connect(const char* name, KoInt64 rate);
    // After a Connect that could not open the device: true when the device is there but
    // another holder has its lock (another port object or process), a refusal that ends
    // when the holder lets go; false after every other outcome (no such path, a folder, a
    // file that is no terminal, a success).
    bool IsHeldElsewhere() const { return heldElsewhere; }
    // Close, then Connect with the stored path and rate.
    void Reconnect();
    // The path and rate stay. Closing a closed port does nothing. A forked child's close of
    // a port its parent opened only forgets the descriptor: the child's copy was closed at
    // the fork, and its number may name one of the child's own by then.
    void Close();

    // Each transfers all bytes within the time-out or throws: a closed port NullPointer
    // (1792), the time-out OperationTimeout (6144), a failed or hung-up line
    // DeviceOperationFailed (5632). The port stays open.
    KoInt32 Read(void* buffer, KoInt32 count);
    KoInt32 Write(const void* buffer, KoInt32 count);
    KoInt32 ReadByte(KoUInt8* byte);
    KoInt32 WriteByte(KoUInt8 byte);
    // Never throw: what is waiting (at most max bytes), or 0; the count, or 0.
    KoInt32 TryRead(void* buffer, KoInt32 max);
    KoInt32 TryWrite(const void* buffer, KoInt32 count);

    // Sets the line rate of an open port without checking the accepted list; false when
    // the port is closed or the line refuses it.
    bool SetBaud(KoUInt16 rate);
    KoString* GetPath();  // owned by the port
    // Milliseconds for each single read or write; below 0 waits without end.
    void SetTimeout(KoInt32 milliseconds);
    KoInt32 GetTimeout() const;
    // Drops whatever was received and not yet read.
    void RecvBufferClean();

    // The host's serial ports as device paths, sorted (KORVA_SERIAL_PORTS replaces
    // them); given back with Recycle. Throws SystemError (16) when they cannot be listed.
    static KoList<KoString>* GetDeviceList();
    // An empty collection from the string factory; the argument is not used.
    static KoStringCollection* GetDeviceList(KoString* unused);
    // Give back a port list (its texts to the string factory) or a collection; the
    // caller's pointer is nulled.
    static void Recycle(KoList<KoString>** list);
    static void Recycle(KoStringCollection** collection);

protected:
    // Open in this process: a port a forked child inherited is not, so its copy never reads,
    // writes or closes what the child opened for itself under the same number.
    bool IsOpen() const;
    KoUInt32 GetRate() const { return rate; }

private:
    KoInt32 port = -1;   // the descriptor while open
    KoInt64 opener = 0;  // the process that opened it
    KoString* path;
    KoUInt32 rate = 115200;
    std::atomic<KoInt32> timeout{2000};
    bool heldElsewhere = false;  // the last Connect's open met another holder's lock
};
