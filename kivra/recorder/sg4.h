#pragma once
// The six-channel signal recorder of the series "PV-SG4": a thin typed layer over one
// serial device link. Each setting and reading is one device function with a fixed id
// and a little-endian parameter block; the record memory moves as one block, checked by
// the device's 32-bit byte sum.
//
// Channels are numbered 1 to 6, signal sources 0 to 7. Every operation does nothing on an
// SG4 without a link (getters give 0). Device failures pass out as the link throws them
// (KoSerialException, KoIOException); nothing here catches.
//
// Discovery: GetDevice starts one background thread that probes the computer's serial
// ports at the rates of the baud table until a "PV-SG4" answers, and hands the device
// over at a later GetDevice. Ports are opened exclusively, so a port another link holds
// is never spoken to; it counts as not ready. A port that was not ready is probed again
// after a few seconds, and a port that left the list is forgotten.

#include "kivra/kivra_api.h"
#include "korva/core/ko_container.h"
#include "korva/core/ko_object.h"

class KoData;
class KoSerialDevice;
class KoString;

class KIVRA_API SG4 : public KoObject {
public:
    // Takes the link (which Recycle frees, the destructor does not) and turns its block
    // mode on.
    explicit SG4(KoSerialDevice* device);
    ~SG4() override;
    // Not copyable: Recycle frees the link, so two owners would free it twice.
    SG4(const SG4&) = delete;
    SG4& operator=(const SG4&) = delete;

    KoSerialDevice* GetLink() const { return device; }

    KoInt32 GetStatus();
    KoInt32 GetError();

    // Channels and signal sources.
    KoUInt16 GetChxSSRC(KoUInt16 channel);
    void SetChxSSRC(KoUInt16 channel, KoUInt16 source);
    KoUInt16 GetSSRC_Sensibility(KoUInt16 source);
    void SetSSRC_Sensibility(KoUInt16 source, KoUInt16 sensitivity);
    KoUInt16 GetChxMax(KoUInt16 channel);
    void SetChxMax(KoUInt16 channel, KoUInt16 maximum);
    KoUInt16 GetChxMin(KoUInt16 channel);
    void SetChxMin(KoUInt16 channel, KoUInt16 minimum);
    KoInt16 GetChxOffset(KoUInt16 channel);
    void SetChxOffset(KoUInt16 channel, KoInt16 offset);
    KoUInt8 GetChxInv(KoUInt16 channel);
    void SetChxInv(KoUInt16 channel, KoUInt8 invert);
    KoUInt16 GetChxValue(KoUInt16 channel);
    // Sends the value with the fixed number 300 after it.
    void SetChxValue(KoUInt16 channel, KoUInt16 value);
    KoUInt16 GetSSRC_Value(KoUInt16 source);

    // Power and settings.
    float GetBatVoltage();  // volts: the raw hundredths / 100
    KoUInt16 GetCoreTemp();
    void EnterSettingModel();
    void ExitSettingModel();
    void Save();
    void Reset();
    KoUInt8 GetCharge_Enable();
    void SetCharge_Enable(KoUInt8 on);

    // The device's UART rate. A new rate must be one of the baud table (4800, 9600, 115200,
    // 460800, 921600, 2000000), else InvalidArgument (8192) before anything is sent, so the
    // device is never moved to a rate it cannot be found at; after the call the link
    // reconnects at the new rate.
    KoInt32 GetUartBaud();
    void SetUartBaud(KoInt32 rate);

    // PWM output.
    void SetPWM_Enable(KoUInt8 on);
    KoUInt8 GetPWM_Enable();
    void GetPWM_Duty(float* first, float* second);
    void SetPWM_Duty(float first, float second);
    KoInt32 GetPWM_FRE();  // signed 16 bits, widened
    void SetPWM_FRE(KoInt16 frequency);

    // Record memory and playing.
    KoUInt16 GetRecordDataSize();
    void EnableTriggerSignal(KoUInt8 on);
    void Play(KoInt32 number);

    // The texts the link read at connection, copied into the caller's string.
    void GetModel(KoString* out);
    void GetSN(KoString* out);

    // Upload reads the whole record memory into data; true when its byte sum matches the
    // device's. A size above MaxRecordMemory (or below 0) is refused: false, data untouched.
    bool Upload(KoData* data);
    // Download writes data as the whole record memory (a shorter buffer is padded with
    // zeros to the device size) with the trigger signal off. A buffer larger than the
    // memory, or a size above MaxRecordMemory (or below 0), is refused before anything is
    // written: false, data untouched, and the trigger is turned on again.
    // The trigger is turned back on only when the byte sums match; otherwise it stays off
    // and the answer is false.
    bool Download(KoData* data);

    // The largest record memory the transfers accept from the device's word.
    static constexpr KoInt64 MaxRecordMemory = 16 * 1024 * 1024;
    // The sum of the bytes in 32-bit wrap-around arithmetic; the length is taken as 32-bit.
    static KoUInt32 ByteSum(const void* bytes, KoInt64 length);

    // True while the link's port is in the computer's port list (ignoring ASCII case).
    static bool IsDeviceConnected(SG4* sg4);
    // A found device, handed over once (the caller owns it), or null; starts the
    // discovery thread when none runs. Never blocks.
    static SG4* GetDevice();
    // Frees the link and the SG4 and nulls the pointer.
    static void Recycle(SG4** sg4);
    // Gives a port list and its texts back and nulls the pointer.
    static void Recycle(KoList<KoString>** list);

private:
    // One function call: the parameter block in, the first bytes of the result out.
    void Call(KoInt16 id, const void* params, KoInt64 count, void* result, KoInt64 resultCount);
    KoUInt16 Get16(KoInt16 id, KoUInt16 number);
    void Set16(KoInt16 id, KoUInt16 number, KoUInt16 value);
    static void FindDevice(void* unused);

    KoSerialDevice* device;
};
