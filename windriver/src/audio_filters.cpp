// The audio filters: descriptors, pins, topology, the pin-name and node properties, and the intersection.
#include "windriver/audio_filters.h"

#include <cstring>

#include "windriver/audio_mixer.h"
#include "windriver/audio_pins.h"
#include "windriver/driver_log.h"
#include "windriver/trace.h"

namespace {

// Pool tag of the per-filter context; FreeContext must free with the same tag that
// AudioFilterCreate allocates with.
constexpr ULONG kContextTag = PoolTag("Vqzt");
constexpr ULONG kAudioFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);  // 104

// Node ids are indexes into kNodes, and the property handlers pick their branch by them, so they
// must follow any reordering of kNodes.
constexpr ULONG kNodeMux = 10;
constexpr ULONG kNodeSystemMute = 11;
constexpr ULONG kNodeMonitor = 12;
constexpr ULONG kNodeTone = 13;

// Name GUID of the capture pin: fixed only by its value.
constexpr GUID kCapturePinName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// One reference GUID per audio system; MakeDescriptor picks it by the system index.
const GUID kReferenceGuids[kAudioSystems] = {
    {0x7AFEBAFB, 0xB83F, 0x40B2, {0xAC, 0x1E, 0x3D, 0x20, 0x11, 0xE9, 0x25, 0xB0}},
    {0xCD21874F, 0xE659, 0x40F4, {0xBF, 0x85, 0x89, 0xB7, 0x28, 0xB8, 0xDE, 0xA7}},
    {0x2F581B9E, 0x9432, 0x4A35, {0x8F, 0x68, 0xA5, 0xFA, 0x8C, 0xE2, 0x89, 0x92}},
};

// MakeDescriptor sets CategoriesCount to 3 by hand, so this array and that count must change
// together.
const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE, KSCATEGORY_RENDER};

// Pin names by id; row 16 is every id above.
constexpr const char* kPinNames[] = {
    "SDI Gr4 Ch.3-4", "SDI Gr4 Ch.1-2", "SDI Gr3 Ch.3-4",     "SDI Gr3 Ch.1-2",   "SDI Gr2 Ch.3-4", "SDI Gr2 Ch.1-2",
    "SDI Gr1 Ch.3-4", "SDI Gr1 Ch.1-2", "AES In Ch.%ld-%ld",  "Analog In Ch.1-2", "Wave In",        "Playback",
    "Monitor",        "Tone",           "AES Out Ch.%ld-%ld", "Wave Out",         "Unknown Pin",
};

// ---- data ranges

KSDATARANGE_AUDIO PcmRange(ULONG bits) {
  // Allows two channels at most, one bit depth and 48000 Hz only. AudioIntersectHandler tests
  // callers against these limits and builds its format from the maximums.
  KSDATARANGE_AUDIO r{};
  r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = r.MaximumBitsPerSample = bits;
  r.MinimumSampleFrequency = r.MaximumSampleFrequency = 48000;
  return r;
}

// A header-only range whose FormatSize is below KSDATARANGE_AUDIO, so AudioIntersectHandler never
// reads limits from it.
KSDATARANGE Range(const GUID& sub, const GUID& specifier) {
  KSDATARANGE r{};
  r.FormatSize = sizeof(KSDATARANGE);
  r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.SubFormat = sub;
  r.Specifier = specifier;
  return r;
}

const KSDATARANGE_AUDIO kPcm16 = PcmRange(16);
const KSDATARANGE_AUDIO kPcm24 = PcmRange(24);
const KSDATARANGE kWildcard = Range(GUID_NULL_VALUE, GUID_NULL_VALUE);
const KSDATARANGE kBridge = Range(KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE);
// Order matters. Entry 0, the 16-bit range, is what a wildcard caller is given, and AudioPinRange
// exposes the entries by index. The last entry, with null subformat and specifier, can only match
// a wildcard caller.
const PKSDATARANGE kStreamRanges[kAudioRangeCount] = {const_cast<PKSDATARANGE>(&kPcm16.DataRange),
                                                      const_cast<PKSDATARANGE>(&kPcm24.DataRange),
                                                      const_cast<PKSDATARANGE>(&kWildcard)};
const PKSDATARANGE kBridgeRanges[1] = {const_cast<PKSDATARANGE>(&kBridge)};

// One framing item asking for 10 frames of exactly 0x1000 bytes in nonpaged kernel memory, as a
// preference only, with 1:1 output compression.
KSALLOCATOR_FRAMING_EX MakeFraming() {
  KSALLOCATOR_FRAMING_EX f{};
  f.CountItems = 1;
  f.OutputCompression = {1, 1, 0};
  KS_FRAMING_ITEM& item = f.FramingItem[0];
  item.MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  item.BusType = GUID_NULL_VALUE;
  item.Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
  item.Frames = 10;
  item.FileAlignment = 3;  // long
  item.PhysicalRange = {0, 0xFFFFFFFF, 1};
  item.FramingRange.Range = {0x1000, 0x1000, 1};
  return f;
}
const KSALLOCATOR_FRAMING_EX kFraming = MakeFraming();

// ---- automation tables

const KSEVENT_ITEM kControlChangeItems[] = {{KSEVENT_CONTROL_CHANGE, 32, 0, nullptr, nullptr, nullptr}};
// Shared by the filter table and the MUX and mute node tables. NotifyAudioControlChange in the
// mixer raises this event on every filter.
const KSEVENT_SET kControlChangeSets[] = {{&KSEVENTSETID_AudioControlChange, 1, kControlChangeItems}};

// The request must be at least a KSP_PIN so AudioPinNameGet can read PinId. MinData is 0, so the
// handler does its own size checks, including the zero-length query.
const KSPROPERTY_ITEM kPinNameItems[] = {
    {KSPROPERTY_PIN_NAME, AudioPinNameGet, sizeof(KSP_PIN), 0, nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kFilterPropertySets[] = {{&KSPROPSETID_Pin, 1, kPinNameItems, 0, nullptr}};
const KSAUTOMATION_TABLE kFilterTable = {1, sizeof(KSPROPERTY_ITEM), kFilterPropertySets, 0, 0, nullptr,
                                         1, sizeof(KSEVENT_ITEM),    kControlChangeSets};

const KSPROPERTY_ITEM kPositionItems[] = {{KSPROPERTY_AUDIO_POSITION, GetAudioPosition, sizeof(KSPROPERTY),
                                           sizeof(KSAUDIO_POSITION), nullptr, nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kPinPropertySets[] = {{&KSPROPSETID_Audio, 1, kPositionItems, 0, nullptr}};
const KSAUTOMATION_TABLE kStreamPinTable = {1, sizeof(KSPROPERTY_ITEM), kPinPropertySets, 0, 0, nullptr, 0, 0, nullptr};

// Get and set both go to AudioNodePropertyGet/Set, which branch on node id and property id. The
// one-ULONG MinData covers the value they copy.
const KSPROPERTY_ITEM kMuxItems[] = {{KSPROPERTY_AUDIO_MUX_SOURCE, AudioNodePropertyGet, sizeof(KSP_NODE),
                                      sizeof(ULONG), AudioNodePropertySet, nullptr, 0, nullptr, nullptr, 0}};
// The request is sized as a per-channel node property, but the handlers read no channel, so one
// value governs both channels.
const KSPROPERTY_ITEM kMuteItems[] = {{KSPROPERTY_AUDIO_MUTE, AudioNodePropertyGet,
                                       sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), sizeof(ULONG), AudioNodePropertySet,
                                       nullptr, 0, nullptr, nullptr, 0}};
const KSPROPERTY_SET kMuxSets[] = {{&KSPROPSETID_Audio, 1, kMuxItems, 0, nullptr}};
const KSPROPERTY_SET kMuteSets[] = {{&KSPROPSETID_Audio, 1, kMuteItems, 0, nullptr}};
const KSAUTOMATION_TABLE kMuxTable = {1, sizeof(KSPROPERTY_ITEM), kMuxSets,          0, 0, nullptr,
                                      1, sizeof(KSEVENT_ITEM),    kControlChangeSets};
const KSAUTOMATION_TABLE kMuteTable = {1, sizeof(KSPROPERTY_ITEM), kMuteSets,         0, 0, nullptr,
                                       1, sizeof(KSEVENT_ITEM),    kControlChangeSets};

// ---- pins, nodes and connections

struct PinRow {
  KSPIN_DATAFLOW flow;
  KSPIN_COMMUNICATION communication;
  const GUID* category;
  const GUID* name;
};

// Indexed by pin id. The ids are tied to kPinNames, to kConnections and to the capture and
// playback ids, so a reordering must touch all of them.
const PinRow kPinRows[kAudioPinCount] = {
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_LINE_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, &PINNAME_CAPTURE, &kCapturePinName},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, &KSCATEGORY_AUDIO, &KSCATEGORY_RENDER},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
    {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER, &KSNODETYPE_SPEAKER},
    {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &KSNODETYPE_ANALOG_CONNECTOR},
};

// The constructor copies each PinRow. It then gives the capture and playback pins dispatch,
// ranges, clock, framing and the intersect handler, while every other pin gets only the bridge
// range.
struct PinTable {
  KSPIN_DESCRIPTOR_EX pins[kAudioPinCount];
  PinTable() {
    for (ULONG id = 0; id < kAudioPinCount; ++id) {
      KSPIN_DESCRIPTOR_EX& d = pins[id];
      d = KSPIN_DESCRIPTOR_EX{};
      d.PinDescriptor.DataFlow = kPinRows[id].flow;
      d.PinDescriptor.Communication = kPinRows[id].communication;
      d.PinDescriptor.Category = kPinRows[id].category;
      d.PinDescriptor.Name = kPinRows[id].name;
      if (id == kAudioCapturePinId || id == kAudioPlaybackPinId) {
        const bool capture = id == kAudioCapturePinId;
        d.Dispatch = capture ? RecordPinDispatch() : PlaybackPinDispatch();
        d.AutomationTable = &kStreamPinTable;
        d.PinDescriptor.DataRangesCount = kAudioRangeCount;
        d.PinDescriptor.DataRanges = kStreamRanges;
        // Both streaming pins process at dispatch level, only in the run state, and expose a
        // clock; only playback adds end-of-stream events.
        d.Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |
                  KSPIN_FLAG_IMPLEMENT_CLOCK | (capture ? 0 : KSPIN_FLAG_GENERATE_EOS_EVENTS);
        d.InstancesPossible = 1;
        d.AllocatorFraming = &kFraming;
        d.IntersectHandler = AudioIntersectHandler;
      } else {
        d.PinDescriptor.DataRangesCount = 1;
        d.PinDescriptor.DataRanges = kBridgeRanges;
      }
    }
  }
};

// Built on first call and shared by every filter descriptor, which keeps a pointer to pins, so its
// static storage must outlive them.
const PinTable& Pins() {
  static const PinTable table;
  return table;
}

constexpr KSNODE_DESCRIPTOR Node(const KSAUTOMATION_TABLE* table, const GUID& type) { return {table, &type, &type}; }
// Nodes 0 to 9 are per-input mutes without automation, 10 is the MUX, 11 to 13 are the system,
// monitor and tone mutes that take properties, and 14 is the SUM.
const KSNODE_DESCRIPTOR kNodes[kAudioNodeCount] = {
    Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),
    Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),
    Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),     Node(nullptr, KSNODETYPE_MUTE),
    Node(nullptr, KSNODETYPE_MUTE),     Node(&kMuxTable, KSNODETYPE_MUX),   Node(&kMuteTable, KSNODETYPE_MUTE),
    Node(&kMuteTable, KSNODETYPE_MUTE), Node(&kMuteTable, KSNODETYPE_MUTE), Node(nullptr, KSNODETYPE_SUM),
};

// A connection is from-node, from-pin, to-node, to-pin, where F means a filter pin. {F, 8, 0, 1}
// links pin 8 (AES In) to input 1 of node 0, and {10, 0, F, 10} links the MUX to pin 10.
constexpr ULONG F = KSFILTER_NODE;
// Each input connector through its MUTE node into the MUX (input k of the MUX is 1 AES, 2-9 the SDI
// pairs, 10 analog), the MUX into the capture pin; playback, monitor and tone through their MUTE nodes
// into the SUM, which feeds the AES output.
const KSTOPOLOGY_CONNECTION kConnections[kAudioConnectionCount] = {
    {F, 8, 0, 1},   {0, 0, 10, 1},  {F, 7, 1, 1},   {1, 0, 10, 2},  {F, 6, 2, 1},   {2, 0, 10, 3},
    {F, 5, 3, 1},   {3, 0, 10, 4},  {F, 4, 4, 1},   {4, 0, 10, 5},  {F, 3, 5, 1},   {5, 0, 10, 6},
    {F, 2, 6, 1},   {6, 0, 10, 7},  {F, 1, 7, 1},   {7, 0, 10, 8},  {F, 0, 8, 1},   {8, 0, 10, 9},
    {F, 9, 9, 1},   {9, 0, 10, 10}, {10, 0, F, 10}, {F, 15, 11, 1}, {11, 0, 14, 1}, {F, 12, 12, 1},
    {12, 0, 14, 2}, {F, 13, 13, 1}, {13, 0, 14, 3}, {14, 0, F, 14}, {F, 11, 14, 4},
};

// The Create callback gets no system number, so each system has its own instantiation that bakes
// the index in.
template <ULONG System>
NTSTATUS CreateForSystem(PKSFILTER filter, PIRP irp) {
  return AudioFilterCreate(filter, irp, System);
}
const KSFILTER_DISPATCH kDispatch[kAudioSystems] = {
    {.Create = CreateForSystem<0>}, {.Create = CreateForSystem<1>}, {.Create = CreateForSystem<2>}};

// The three descriptors share pins, nodes, connections, categories and the filter table; they
// differ only in dispatch and reference GUID.
KSFILTER_DESCRIPTOR MakeDescriptor(ULONG system) {
  KSFILTER_DESCRIPTOR d{};
  d.Dispatch = &kDispatch[system];
  d.AutomationTable = &kFilterTable;
  d.Version = 0xFFFFFFFF;
  d.Flags = 0;
  d.ReferenceGuid = &kReferenceGuids[system];
  d.PinDescriptorsCount = kAudioPinCount;
  d.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  d.PinDescriptors = Pins().pins;
  d.CategoriesCount = 3;
  d.Categories = kCategories;
  d.NodeDescriptorsCount = kAudioNodeCount;
  d.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
  d.NodeDescriptors = kNodes;
  d.ConnectionsCount = kAudioConnectionCount;
  d.Connections = kConnections;
  return d;
}

// Cleanup callback of the object bag; AudioFilterCreate also calls it directly when the bag add
// fails.
void FreeContext(PVOID p) { ExFreePoolWithTag(p, kContextTag); }

// Returns null when the IRP has no filter; filter->Context is set only after AudioFilterCreate
// succeeds.
AudioFilterContext* ContextOf(PIRP irp) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  return filter ? static_cast<AudioFilterContext*>(filter->Context) : nullptr;
}

// Writes one line per MUX change while logging is on; the bounded print cuts the line at 160
// bytes.
void TraceMuxSet(ULONG audio_system, ULONG source) {
  if (GetLogLevel() == 0) return;
  ULONGLONG now = 0;
  QueryTime100ns(&now);
  char stamp[kTimeFieldSize];
  FormatSeconds(stamp, sizeof(stamp), 13, now);
  char line[160];
  RtlStringCbPrintfA(line, sizeof(line), "Audio    %s Set Multiplexor Source for Device Number:%lu to %lu\r\n", stamp,
                     static_cast<unsigned long>(audio_system), static_cast<unsigned long>(source));
  TraceLine(line);
}

}  // namespace

// Built once on first call; a system number of kAudioSystems or more yields null.
const KSFILTER_DESCRIPTOR* GetAudioFilterDescriptor(ULONG audio_system) {
  static const KSFILTER_DESCRIPTOR descriptors[kAudioSystems] = {MakeDescriptor(0), MakeDescriptor(1),
                                                                 MakeDescriptor(2)};
  return audio_system < kAudioSystems ? &descriptors[audio_system] : nullptr;
}

const KSDATARANGE* AudioPinRange(ULONG index) { return index < kAudioRangeCount ? kStreamRanges[index] : nullptr; }

// Creation fails with STATUS_INSUFFICIENT_RESOURCES for a zero id and for each listed id.
bool BoardRefusesAudioFilters(ULONG board_id) {
  switch (board_id) {
    case 0x00000000:
    case 0x10128600:
    case 0x10152100:
    case 0x10156100:
    case 0x10160200:
      return true;
    default:
      return false;
  }
}

// Builds the context that the property handlers reach through ContextOf. It is zeroed, filled, and
// put in the filter's bag so it is freed with the filter. Only then is it stored in
// filter->Context, so a failed bag add frees it here and leaves Context untouched.
NTSTATUS AudioFilterCreate(PKSFILTER filter, PIRP, ULONG audio_system) {
  COrx2Device* d = DeviceFromKsDevice(KsFilterGetDevice(filter));
  if (!d) return STATUS_NO_SUCH_DEVICE;
  if (BoardRefusesAudioFilters(d->board_id)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* context =
      static_cast<AudioFilterContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AudioFilterContext), kContextTag));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, sizeof(*context));
  context->filter = filter;
  context->device = d;
  context->audio_system = audio_system;
  NTSTATUS s = KsAddItemToObjectBag(filter->Bag, context, FreeContext);
  if (!NT_SUCCESS(s)) {
    FreeContext(context);
    return s;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

void AudioPinName(ULONG pin_id, ULONG audio_system, char* out, size_t size) {
  // Ids past the pin rows clamp to row kAudioPinCount, the "Unknown Pin" row.
  const ULONG row = std::min<ULONG>(pin_id, kAudioPinCount);
  // The channel pair comes from the system number: system 0 gives "AES In Ch.1-2", and system 2
  // gives "AES Out Ch.5-6".
  if (row == 8 || row == 14) {
    RtlStringCbPrintfA(out, size, kPinNames[row], static_cast<long>(2 * audio_system + 1),
                       static_cast<long>(2 * audio_system + 2));
  } else {
    RtlStringCbPrintfA(out, size, "%s", kPinNames[row]);
  }
}

// Widens each ASCII byte to UTF-16. The size is two bytes per character plus a two-byte
// terminator, so "Wave In" needs 16 bytes and "AES In Ch.3-4" needs 28.
NTSTATUS AudioPinNameGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  irp->IoStatus.Information = 0;
  AudioFilterContext* context = ContextOf(irp);
  if (!context) return STATUS_NO_SUCH_DEVICE;
  const ULONG pin_id = reinterpret_cast<const KSP_PIN*>(request)->PinId;
  char name[64];
  AudioPinName(pin_id, context->audio_system, name, sizeof(name));
  const size_t length = std::strlen(name);
  const ULONG bytes = static_cast<ULONG>(2 * length + 2);
  const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // A zero-length buffer is a size query, so the needed count goes back in Information with
  // STATUS_BUFFER_OVERFLOW.
  if (room == 0) {
    irp->IoStatus.Information = bytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (room < bytes || !data) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(data);
  // The bound includes length, so the terminating zero is written too.
  for (size_t i = 0; i <= length; ++i) {
    const auto c = static_cast<UCHAR>(name[i]);
    out[2 * i] = c;
    out[2 * i + 1] = 0;
  }
  irp->IoStatus.Information = bytes;
  return STATUS_SUCCESS;
}

// Answers from the device's stored mixer state, not from the board, as one ULONG; any other node
// or property is refused.
NTSTATUS AudioNodePropertyGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  irp->IoStatus.Information = 0;
  AudioFilterContext* context = ContextOf(irp);
  if (!context) return STATUS_NO_SUCH_DEVICE;
  COrx2Device* d = context->device;
  const ULONG system = context->audio_system;
  const ULONG node = KsGetNodeIdFromIrp(irp);
  ULONG value;
  if (node == kNodeMux && request->Id == KSPROPERTY_AUDIO_MUX_SOURCE) {
    value = GetAudioMuxSetting(d, system);
  } else if (node == kNodeSystemMute && request->Id == KSPROPERTY_AUDIO_MUTE) {
    // Reads as muted when that system's mute is set or when monitor or tone is on.
    value = GetAudioMuteState(d, system) || GetAudioMonitorState(d) || GetAudioToneState(d) ? 1 : 0;
  } else if (node == kNodeMonitor && request->Id == KSPROPERTY_AUDIO_MUTE) {
    // Monitor and tone are shown as mute nodes, so the value is inverted: on reads 0, off reads 1.
    value = GetAudioMonitorState(d) ? 0 : 1;
  } else if (node == kNodeTone && request->Id == KSPROPERTY_AUDIO_MUTE) {
    value = GetAudioToneState(d) ? 0 : 1;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  std::memcpy(data, &value, sizeof(value));
  irp->IoStatus.Information = sizeof(value);
  return STATUS_SUCCESS;
}

// Uses the mixer setters with notify on and loading off, so a changed value is stored, programmed,
// saved to the registry and announced by the control-change event.
NTSTATUS AudioNodePropertySet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  irp->IoStatus.Information = 0;
  AudioFilterContext* context = ContextOf(irp);
  if (!context) return STATUS_NO_SUCH_DEVICE;
  COrx2Device* d = context->device;
  const ULONG system = context->audio_system;
  const ULONG node = KsGetNodeIdFromIrp(irp);
  const bool mux = node == kNodeMux && request->Id == KSPROPERTY_AUDIO_MUX_SOURCE;
  const bool mute = node >= kNodeSystemMute && node <= kNodeTone && request->Id == KSPROPERTY_AUDIO_MUTE;
  if (!mux && !mute) return STATUS_NOT_SUPPORTED;
  // The mixer lives in the board's registers: a device that is not started cannot take a change.
  if (!d->IsStarted()) return STATUS_DEVICE_NOT_READY;
  ULONG value;
  std::memcpy(&value, data, sizeof(value));
  switch (node) {
    case kNodeMux:
      SetAudioMuxSetting(d, system, value, true, false);
      TraceMuxSet(system, value);
      break;
    case kNodeSystemMute:
      SetAudioMuteState(d, system, value, true, false);
      // Unmuting the system also turns monitor and tone off.
      if (value == 0) {
        SetAudioMonitorState(d, 0, true, false);
        SetAudioToneState(d, 0, true, false);
      }
      break;
    case kNodeMonitor:
      // Inverted as in the getter: unmute (0) turns the monitor on, and any nonzero value turns it
      // off.
      SetAudioMonitorState(d, value == 0 ? 1 : 0, true, false);
      break;
    // Only the tone node reaches this branch, since the checks above let through only the MUX at
    // node 10 and mutes at nodes 11 to 13.
    default:
      SetAudioToneState(d, value == 0 ? 1 : 0, true, false);
      break;
  }
  return STATUS_SUCCESS;
}

// Returns the single WAVEFORMATEXTENSIBLE format a streaming pin offers. A full WAVEFORMATEX
// caller range must overlap ours in channels, bits and rate. A header-only range with a null
// specifier gets the 16-bit format, and any other caller gets STATUS_NO_MATCH.
NTSTATUS AudioIntersectHandler(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller_range,
                               PKSDATARANGE matching_range, ULONG output_size, PVOID output, PULONG size_out) {
  if (!context || !irp || !pin || !caller_range || !matching_range || !size_out) return STATUS_UNSUCCESSFUL;
  // The channel, bit and rate limits are read only from ranges that have them (88 bytes).
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(matching_range);
  const bool mine_full = matching_range->FormatSize >= sizeof(KSDATARANGE_AUDIO);
  bool matched = false;
  if (caller_range->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
      caller_range->FormatSize == sizeof(KSDATARANGE_AUDIO) && mine_full) {
    const auto* caller = reinterpret_cast<const KSDATARANGE_AUDIO*>(caller_range);
    // The caller must allow at least our 2 channels. The rate and bit checks reject only ranges
    // that do not overlap; a 16-bit-only caller fails against kPcm24, for example.
    if (caller->MaximumChannels < mine->MaximumChannels) return STATUS_NO_MATCH;
    if (caller->MaximumSampleFrequency < mine->MinimumSampleFrequency) return STATUS_NO_MATCH;
    if (caller->MinimumSampleFrequency > mine->MaximumSampleFrequency) return STATUS_NO_MATCH;
    if (caller->MaximumBitsPerSample < mine->MinimumBitsPerSample) return STATUS_NO_MATCH;
    if (caller->MinimumBitsPerSample > mine->MaximumBitsPerSample) return STATUS_NO_MATCH;
    matched = true;
  }
  const KSDATARANGE_AUDIO* source = mine;
  // A wildcard caller gets kPcm16 whatever our matching range is, kWildcard included.
  if (caller_range->Specifier == GUID_NULL_VALUE && caller_range->FormatSize == sizeof(KSDATARANGE)) {
    // A wildcard caller gets the first range: its header and its limits.
    source = &kPcm16;
  } else if (!matched) {
    *size_out = 0;
    return STATUS_NO_MATCH;
  }
  *size_out = kAudioFormatSize;
  if (output_size == 0) return STATUS_BUFFER_OVERFLOW;
  if (output_size < kAudioFormatSize || !output) return STATUS_BUFFER_TOO_SMALL;

  // From kPcm24 (2 channels, 48000 Hz, 24 bits): nBlockAlign = 24 * 2 / 8 = 6, nAvgBytesPerSec =
  // 288000, SampleSize 6. From kPcm16: block 4 and 192000 bytes per second.
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat = source->DataRange;
  WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
  w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  w.Format.nChannels = static_cast<WORD>(source->MaximumChannels);
  w.Format.nSamplesPerSec = source->MaximumSampleFrequency;
  w.Format.nBlockAlign = static_cast<WORD>(source->MaximumBitsPerSample * source->MaximumChannels / 8);
  w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * source->MaximumSampleFrequency;
  w.Format.wBitsPerSample = static_cast<WORD>(source->MaximumBitsPerSample);
  w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  w.wValidBitsPerSample = w.Format.wBitsPerSample;
  w.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  // The copied header still holds the range's FormatSize, so it is replaced with the format's
  // size.
  f.DataFormat.FormatSize = kAudioFormatSize;
  f.DataFormat.SampleSize = w.Format.nBlockAlign;
  std::memcpy(output, &f, sizeof(f));
  return STATUS_SUCCESS;
}
