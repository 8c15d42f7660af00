// Sample transfer between a pin's buffer and the engine's rings, with the DC blocker, the late-pin
// rule and the drift correction.
#include "windriver/audio_transfer.h"

namespace {

using SampleReader = LONG (*)(const UCHAR* at);
using SampleWriter = void (*)(UCHAR* at, LONG sample);

LONG ReadSample16(const UCHAR* at) {
  const uint32_t v = static_cast<uint32_t>(at[0]) << 16 | static_cast<uint32_t>(at[1]) << 24;
  return static_cast<LONG>(v);
}
void WriteSample16(UCHAR* at, LONG sample) {
  const auto v = static_cast<uint32_t>(sample);
  at[0] = static_cast<UCHAR>(v >> 16);
  at[1] = static_cast<UCHAR>(v >> 24);
}
LONG ReadSample24(const UCHAR* at) {
  const uint32_t v =
      static_cast<uint32_t>(at[0]) << 8 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 24;
  return static_cast<LONG>(v);
}
void WriteSample24(UCHAR* at, LONG sample) {
  const auto v = static_cast<uint32_t>(sample);
  at[0] = static_cast<UCHAR>(v >> 8);
  at[1] = static_cast<UCHAR>(v >> 16);
  at[2] = static_cast<UCHAR>(v >> 24);
}

LONG Mean(LONG a, LONG b) { return static_cast<LONG>((static_cast<LONGLONG>(a) + b) / 2); }

// A ring frame: its page and byte offset; the system's pair lies at sample 2 x system of the frame.
class RingCursor {
 public:
  RingCursor(const CommonPage* pages, ULONG count, ULONG audio_system)
      : pages_(pages), count_(count), pair_(2 * audio_system) {}

  // Finds the frame of ring sample number `position`, starting the walk at page `index`, byte `offset`.
  bool Locate(const AudioPage* meta, ULONG index, ULONG offset, ULONGLONG position) {
    page_ = index;
    offset_ = offset;
    for (ULONG steps = 0; steps <= count_ + 1; ++steps) {
      const ULONGLONG first = meta[page_].first_sample;
      if (first + offset_ / kAudioFrameBytes == position) return true;
      if (position >= first && position < first + kAudioFramesPerPage) {
        offset_ = static_cast<ULONG>(position - first) * kAudioFrameBytes;
      } else {
        page_ = (page_ + 1) % count_;
        offset_ = 0;
      }
    }
    return false;
  }
  LONG* Pair() const { return reinterpret_cast<LONG*>(static_cast<PUCHAR>(pages_[page_].kernel) + offset_) + pair_; }
  void Step() {
    offset_ += kAudioFrameBytes;
    if (offset_ >= kAudioPageBytes) {
      offset_ = 0;
      page_ = (page_ + 1) % count_;
    }
  }

 private:
  const CommonPage* pages_;
  ULONG count_;
  ULONG pair_;
  ULONG page_ = 0;
  ULONG offset_ = 0;
};

// The pin's buffer, one stereo frame after the other.
class BufferCursor {
 public:
  BufferCursor(PUCHAR buffer, ULONG bytes_per_sample)
      : at_(buffer),
        width_(bytes_per_sample),
        read_(bytes_per_sample == 2 ? ReadSample16 : ReadSample24),
        write_(bytes_per_sample == 2 ? WriteSample16 : WriteSample24) {}
  void Put(LONG left, LONG right) {
    write_(at_, left);
    write_(at_ + width_, right);
    at_ += 2 * width_;
  }
  // Replaces the frame put last.
  void Replace(LONG left, LONG right) {
    write_(at_ - 2 * width_, left);
    write_(at_ - width_, right);
  }
  void Take(LONG* left, LONG* right) {
    *left = read_(at_);
    *right = read_(at_ + width_);
    at_ += 2 * width_;
  }
  void Skip(ULONG frames) { at_ += static_cast<size_t>(frames) * 2 * width_; }

 private:
  PUCHAR at_;
  ULONG width_;
  SampleReader read_;
  SampleWriter write_;
};

LONG Magnitude(LONG v) { return v < 0 ? -v : v; }

}  // namespace

void DcBlock(LONGLONG* accumulator, LONG* sample) {
  const LONGLONG x = *sample;
  const LONGLONG c = (*accumulator + x) / 9600;
  *accumulator += x - c;
  // Clearing the low bits of a two's-complement value rounds towards minus infinity.
  LONGLONG r = static_cast<LONGLONG>(static_cast<ULONGLONG>(x - c) & ~0xFFull);
  if (r > 0x7FFFFFFF) r = 0x7FFFFFFF;
  if (r < -0x7FFFFFFFLL - 1) r = -0x7FFFFFFFLL - 1;
  *sample = static_cast<LONG>(r);
}

bool TransferAudioBufferData(COrx2Device* d, ULONGLONG* position, PUCHAR buffer, ULONG byte_count,
                             ULONG bytes_per_sample, ULONG* frames_done, LONG correction, LONG* applied,
                             LONG* last_left, LONG* last_right, ULONG audio_system, AudioDirection direction) {
  *frames_done = 0;
  *applied = 0;
  if (audio_system >= kAudioSystems || bytes_per_sample == 0 || !buffer) return false;
  const bool capture = direction == AudioDirection::kCapture;
  AudioCaptureState& c = d->audio.capture;
  AudioPlaybackState& p = d->audio.playback;
  LONG n = static_cast<LONG>(byte_count / (2 * bytes_per_sample));
  if (n <= 0) return false;
  BufferCursor buf(buffer, bytes_per_sample);
  RingCursor ring(capture ? d->audio_capture_pages.data() : d->audio_playback_pages.data(),
                  capture ? kAudioCaptureDataPages : kAudioPlaybackDataPages, audio_system);
  LONGLONG* acc = capture ? c.dc[audio_system].data() : p.dc[audio_system].data();
  KSPIN_LOCK* lock = capture ? &c.lock : &p.lock;

  correction = capture ? std::min(correction, n) : std::max(correction, -n);
  // The ring frames the transfer may need beyond n: the corrections the spreading can make, which is
  // about min(n / 5, |correction|) (a little more, by the phase), never the whole correction. Only drops
  // (capture) and inserts (playback) need more; the corrections that save frames are not counted, as
  // fewer of them than asked may come.
  const LONG spread = static_cast<LONG>(std::min<LONGLONG>(LONGLONG{n} * 200 / 1000, Magnitude(correction)));
  const LONG extra = spread ? (n + 2) / (n / spread) : 0;
  const bool adds_frames = capture ? correction < 0 : correction > 0;
  const LONGLONG needed = LONGLONG{n} + (adds_frames ? extra : 0);

  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  const ULONGLONG pos = *position;
  const ULONGLONG limit =
      capture ? c.pages[c.write_index].first_sample + c.pages[c.write_index].bytes_filled / kAudioFrameBytes
              : p.pages[p.recycle_index].first_sample + kAudioFramesPerPage;
  if (static_cast<LONGLONG>(pos) + needed >= static_cast<LONGLONG>(limit)) {
    KeReleaseSpinLock(lock, old);
    return false;
  }

  ULONGLONG at = pos;
  LONG done = 0, count = 0;
  const bool inserting = correction > 0;
  bool finished = false;

  // A pin behind the oldest usable frame: the missed frames become a decaying hold (capture) or are
  // skipped (playback), and the correction they cover is counted as applied.
  const ULONGLONG oldest =
      capture ? c.pages[c.read_index].first_sample
              : p.pages[p.dma_index].first_sample + p.pages[p.dma_index].bytes_filled / kAudioFrameBytes;
  LONG gap = static_cast<LONG>(static_cast<ULONG>(oldest - at));
  if (gap > 0) {
    finished = gap >= n;
    gap = std::min(gap, n);
    at += static_cast<ULONG>(gap);
    const LONG m = std::min(Magnitude(correction), gap);
    correction += correction > 0 ? -m : m;
    LONG k = capture == inserting ? gap + m : gap - m;
    if (k >= n) {
      at -= static_cast<ULONG>(k - n);
      k = n;
      finished = true;
    }
    count += m;
    done += k;
    if (capture) {
      // The last sample stays the blocker's input: the output decays smoothly instead of ringing.
      for (LONG i = 0; i < k; ++i) {
        LONG left = *last_left, right = *last_right;
        DcBlock(&acc[0], &left);
        DcBlock(&acc[1], &right);
        buf.Put(left, right);
      }
    } else {
      buf.Skip(static_cast<ULONG>(k));
    }
    n -= k;
  }

  if (!finished && n > 0) {
    // At most one correction per five frames, spread evenly; interval -10 is never reached.
    LONG corrections = static_cast<LONG>(std::min<LONGLONG>(LONGLONG{n} * 200 / 1000, Magnitude(correction)));
    const LONG interval = corrections ? n / corrections : -10;
    LONG phase = -2;
    bool insert_pending = false, drop_pending = false;
    LONG prev_left = 0, prev_right = 0;
    const bool located = capture ? ring.Locate(c.pages.data(), c.read_index, 0, at)
                                 : ring.Locate(p.pages.data(), p.dma_index, p.pages[p.dma_index].bytes_filled, at);
    if (!located) {
      // The position is in neither ring: nothing is moved.
      KeReleaseSpinLock(lock, old);
      return false;
    }
    if (capture) {
      while (n > 0) {
        LONG left = ring.Pair()[0], right = ring.Pair()[1];
        LONG raw_left = left, raw_right = right;
        DcBlock(&acc[0], &left);
        DcBlock(&acc[1], &right);
        if (insert_pending) {
          buf.Put(Mean(left, prev_left), Mean(right, prev_right));
          --n;
          ++done;
          ++count;
          insert_pending = false;
        }
        if (drop_pending) {
          const LONG cur_left = left, cur_right = right;
          ++at;
          ring.Step();
          LONG next_left = ring.Pair()[0], next_right = ring.Pair()[1];
          raw_left = next_left;
          raw_right = next_right;
          DcBlock(&acc[0], &next_left);
          DcBlock(&acc[1], &next_right);
          buf.Replace(Mean(prev_left, cur_left), Mean(prev_right, cur_right));
          left = Mean(next_left, cur_left);
          right = Mean(next_right, cur_right);
          ++count;
          drop_pending = false;
        }
        buf.Put(left, right);
        // The pin's last sample as the ring had it, before the blocker.
        *last_left = raw_left;
        *last_right = raw_right;
        ++at;
        --n;
        ++done;
        if (++phase == interval) {
          prev_left = left;
          prev_right = right;
          (inserting ? insert_pending : drop_pending) = true;
          phase = 0;
        }
        if (n < 2) insert_pending = false;
        ring.Step();
      }
    } else {
      RingCursor skipped = ring;
      while (n > 0) {
        LONG left, right;
        buf.Take(&left, &right);
        if (insert_pending) {
          LONG l = Mean(left, prev_left), r = Mean(right, prev_right);
          DcBlock(&acc[0], &l);
          DcBlock(&acc[1], &r);
          ring.Pair()[0] = l;
          ring.Pair()[1] = r;
          ring.Step();
          ++at;
          ++count;
          insert_pending = false;
        }
        if (drop_pending) {
          const LONG cur_left = left, cur_right = right;
          LONG next_left, next_right;
          buf.Take(&next_left, &next_right);
          LONG l = Mean(prev_left, cur_left), r = Mean(prev_right, cur_right);
          DcBlock(&acc[0], &l);
          DcBlock(&acc[1], &r);
          skipped.Pair()[0] = l;
          skipped.Pair()[1] = r;
          left = Mean(next_left, cur_left);
          right = Mean(next_right, cur_right);
          --n;
          ++done;
          ++count;
          drop_pending = false;
        }
        if (++phase == interval) {
          prev_left = left;
          prev_right = right;
          (inserting ? insert_pending : drop_pending) = true;
          phase = 0;
        }
        --n;
        ++done;
        if (n < 2) drop_pending = false;
        if (drop_pending) {
          // Written by the next pass, once the pair after it is known.
          skipped = ring;
        } else {
          // The pin's last sample as it gave it, before the blocker.
          *last_left = left;
          *last_right = right;
          DcBlock(&acc[0], &left);
          DcBlock(&acc[1], &right);
          ring.Pair()[0] = left;
          ring.Pair()[1] = right;
        }
        ++at;
        ring.Step();
      }
    }
  }
  KeReleaseSpinLock(lock, old);
  *position = at;
  *frames_done = static_cast<ULONG>(done);
  *applied = inserting ? count : -count;
  return true;
}
