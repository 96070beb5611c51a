// SPDX-License-Identifier: MIT
#include "programs/dravix-batch/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/host.h"
#include "programs/dravix-batch/batch_host.h"
#include "programs/dravix-batch/convert_job.h"
#include "programs/dravix-batch/options.h"
#include "programs/dravix-batch/plan.h"
#include "programs/dravix/version.h"

namespace dravix::batch {
namespace {

using Clock = std::chrono::steady_clock;

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// 3725.2 seconds as "1:02:05".
std::string ClockTime(double seconds) {
    const auto total = static_cast<long long>(seconds + 0.5);
    char text[64];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

std::string Megabytes(std::uint64_t bytes) { return Fixed(static_cast<double>(bytes) / 1e6, 1) + " MB"; }

// The results of the workers, handed to the main thread in input order.
class Results {
public:
    explicit Results(std::size_t count) : outcomes_(count) {}
    void Put(std::size_t index, Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            outcomes_[index] = std::move(outcome);
            bytes_ += outcomes_[index]->BytesWritten;
            ++finished_;
        }
        ready_.notify_all();
    }
    // Waits up to the timeout for the result of index.
    std::optional<Outcome> Take(std::size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return outcomes_[index].has_value(); });
        if (!outcomes_[index]) return std::nullopt;
        Outcome outcome = std::move(*outcomes_[index]);
        outcomes_[index].reset();
        return outcome;
    }
    // Files finished and bytes written so far, in any order.
    std::pair<std::size_t, std::uint64_t> Progress() {
        std::lock_guard lock(mutex_);
        return {finished_, bytes_};
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<Outcome>> outcomes_;
    std::size_t finished_ = 0;
    std::uint64_t bytes_ = 0;
};

// The line on a terminal that shows how far the batch is, redrawn in place.
class ProgressLine {
public:
    ProgressLine(bool shown, std::size_t total) : shown_(shown), total_(total), start_(Clock::now()) {}
    void Draw(std::size_t done, std::uint64_t bytes) {
        if (!shown_) return;
        // At most ten times a second, and always for the last file.
        const auto now = Clock::now();
        if (drawn_ && done < total_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
        lastDrawn_ = now;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line =
            std::string("\r") + std::to_string(done) + "/" + std::to_string(total_) + " files, " + Megabytes(bytes);
        if (elapsed > 0.2) line += ", " + Fixed(static_cast<double>(bytes) / 1e6 / elapsed, 1) + " MB/s";
        if (done > 0 && done < total_) {
            line +=
                ", " + ClockTime(elapsed / static_cast<double>(done) * static_cast<double>(total_ - done)) + " left";
        }
        WriteStandardError(line + "\x1b[K");
        drawn_ = true;
    }
    void Clear() {
        if (drawn_) WriteStandardError("\r\x1b[K");
        drawn_ = false;
    }

private:
    bool shown_;
    std::size_t total_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_;
    bool drawn_ = false;
};

int RunConversions(const Options& options, const std::vector<Job>& jobs) {
    const StopSignals stop;
    const unsigned usable = options.Jobs != 0 ? options.Jobs : platform::UsableProcessors();
    const auto workers = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(usable, jobs.size())));
    const Clock::time_point start = Clock::now();

    Results results(jobs.size());
    OutputPlaces places;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopStarting{false};
    // However the report below ends (an exception: no memory left for a
    // message), the workers start no further file and are joined before
    // what they share goes away: the guard, made after the threads, goes
    // first, and each thread joins as it is destroyed.
    std::vector<std::jthread> threads;
    struct StopStartingOnExit {
        std::atomic<bool>& Flag;
        ~StopStartingOnExit() { Flag.store(true); }
    } stopOnExit{stopStarting};
    const auto work = [&] {
        WorkBuffer buffer;
        for (;;) {
            if (stopStarting.load() || stop.Received() != 0) return;
            const std::size_t index = next.fetch_add(1);
            if (index >= jobs.size()) return;
            Outcome outcome = ConvertJob(jobs[index], index, options, stop, places, buffer);
            // With --fail-fast no file is started after a failure (the
            // files already under way are finished).
            if (options.FailFast && outcome.Result == Outcome::Status::Failed) stopStarting.store(true);
            results.Put(index, std::move(outcome));
        }
    };
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {
            break;  // fewer workers than asked for (no thread, or no memory for one)
        }
    }
    // Without a thread of its own the batch runs on this one, then reports.
    if (threads.empty()) work();

    ProgressLine progress(!options.Quiet && StandardErrorIsTerminal(), jobs.size());
    std::size_t converted = 0, damaged = 0, failed = 0, skipped = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        std::optional<Outcome> outcome;
        while (!outcome) {
            outcome = results.Take(index, std::chrono::milliseconds(200));
            if (outcome) break;
            // A file that was never started has no result to wait for.
            if ((stop.Received() != 0 || stopStarting.load()) && next.load() <= index) break;
            const auto [done, written] = results.Progress();
            progress.Draw(done, written);
        }
        if (!outcome) break;
        if (!outcome->Messages.empty()) {
            progress.Clear();
            std::string text;
            for (const auto& message : outcome->Messages) text += message + "\n";
            WriteStandardError(text);
        }
        switch (outcome->Result) {
            case Outcome::Status::Converted:
            case Outcome::Status::Damaged:
                ++(outcome->Result == Outcome::Status::Converted ? converted : damaged);
                bytes += outcome->BytesWritten;
                seconds += outcome->Seconds;
                break;
            case Outcome::Status::Skipped:
                ++skipped;
                break;
            case Outcome::Status::Failed:
                ++failed;
                break;
            case Outcome::Status::Stopped:
                break;
        }
        const auto [done, written] = results.Progress();
        progress.Draw(done, written);
    }
    stopStarting.store(true);
    for (auto& thread : threads) thread.join();
    progress.Clear();
    bool reported = true;
    if (!options.Quiet) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Damaged files are named only when there are some: the line stays
        // as scripts know it otherwise.
        std::string summary = "dravix-batch: " + std::to_string(converted) + " converted, ";
        if (damaged > 0) summary += std::to_string(damaged) + " damaged, ";
        summary += std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped";
        if (const std::size_t left = jobs.size() - converted - damaged - failed - skipped; left > 0) {
            summary += ", " + std::to_string(left) + " not converted";
        }
        summary +=
            "; " + ClockTime(seconds) + " of audio, " + Megabytes(bytes) + " written in " + Fixed(elapsed, 1) + " s\n";
        reported = WriteStandardError(summary);
    }
    if (stop.Received() != 0) return StopSignals::ExitStatusFor(stop.Received());
    // A summary that could not be written is no success to report; a
    // damaged file is reported as a failure is, so that scripts notice.
    return failed > 0 || damaged > 0 || !reported ? kExitSomeFailed : kExitConverted;
}

// The length of the valid UTF-8 sequence at text[at], or 0 where none
// starts there; *subpart then holds the bytes to replace by one U+FFFD
// (the longest start of a sequence there, at least one byte).
std::size_t Utf8Sequence(const std::string& text, std::size_t at, std::size_t* subpart) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    *subpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const bool fits =
            at + k < text.size() && byte(at + k) >= (k == 1 ? low : 0x80) && byte(at + k) <= (k == 1 ? high : 0xBF);
        if (!fits) {
            *subpart = k;
            return 0;
        }
    }
    return length;
}

// A JSON string of text, each invalid UTF-8 sequence as U+FFFD; *valid
// tells whether there was none.
std::string JsonString(const std::string& text, bool* valid = nullptr) {
    std::string out = "\"";
    if (valid != nullptr) *valid = true;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        const auto u = static_cast<unsigned char>(c);
        std::size_t subpart = 1;
        const std::size_t length = Utf8Sequence(text, at, &subpart);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            if (valid != nullptr) *valid = false;
            at += subpart;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

std::string Base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[group >> (18 - 6 * k) & 63u] : '=';
    }
    return out;
}

// "file" of a JSON record: the name, and where it is not valid UTF-8 (and
// so shows U+FFFD) its exact bytes in "file_bytes".
std::string JsonFile(const std::string& path) {
    bool valid = true;
    std::string field = "\"file\":" + JsonString(path, &valid);
    if (!valid) field += ",\"file_bytes\":\"" + Base64(path) + "\"";
    return field;
}

// --info: each input's header, as a table or as JSON lines.
// Written straight to standard output, so that a reader that has gone (or a
// full disk) ends the listing with its message at once instead of an
// exit status that says nothing.
void PrintLine(const std::string& line) { WriteStandardOutput(line.data(), line.size()); }

int PrintInfo(const Options& options, const std::vector<Job>& jobs) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"FILE", "CHANNELS", "RATE", "SAMPLES", "SECONDS", "LEVELS", "ROWS", "SFAD"});
    bool anyFailed = false;
    for (const auto& job : jobs) {
        std::string record;
        try {
            if (!job.PlanError.empty()) Raise(job.PlanError);
            AcmOptions decoder;
            decoder.Variant = options.Variant;
            OpenInput input(job, decoder);
            const AcmHeader& h = input.Header();
            const double frames = static_cast<double>(h.SampleCount) / static_cast<double>(std::max(1, h.Channels));
            const double duration = h.Rate > 0 ? frames / h.Rate : 0.0;
            const std::string sfad = input.HadSfadPrefix() ? "yes" : "no";
            if (options.Json) {
                // Built from a string, not a literal: GCC 12 warns falsely of
                // "literal" + string.
                std::string line = "{";
                line += JsonFile(job.InputPath) + ",\"channels\":" + std::to_string(h.Channels) +
                        ",\"rate\":" + std::to_string(h.Rate) + ",\"samples\":" + std::to_string(h.SampleCount) +
                        ",\"seconds\":" + Fixed(duration, 3) + ",\"levels\":" + std::to_string(h.Levels) +
                        ",\"rows\":" + std::to_string(h.Rows) +
                        ",\"sfad\":" + (input.HadSfadPrefix() ? "true" : "false") + "}\n";
                record = std::move(line);
            } else {
                rows.push_back({job.InputPath, std::to_string(h.Channels), std::to_string(h.Rate),
                                std::to_string(h.SampleCount), Fixed(duration, 3), std::to_string(h.Levels),
                                std::to_string(h.Rows), sfad});
            }
        } catch (const std::exception& error) {
            // With --json every input has its record, failures too.
            if (options.Json) {
                std::string line = "{";
                line += JsonFile(job.InputPath) + ",\"error\":" + JsonString(error.what()) + "}\n";
                PrintLine(line);
            }
            WriteStandardError(job.InputPath + ": " + error.what() + "\n");
            // A special file is skipped here as in a conversion.
            if (!job.Special) anyFailed = true;
        }
        if (!record.empty()) PrintLine(record);
    }
    if (!options.Json && rows.size() > 1) {
        std::vector<std::size_t> widths(rows[0].size(), 0);
        for (const auto& row : rows) {
            for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        }
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t c = 0; c < row.size(); ++c) {
                // The file name to the left, the figures to the right.
                const std::string pad(widths[c] - row[c].size(), ' ');
                if (c == 0) {
                    line += row[c] + pad;
                } else {
                    line += "  " + pad + row[c];
                }
            }
            line += "\n";
            PrintLine(line);
        }
    }
    return anyFailed ? kExitSomeFailed : kExitConverted;
}

int RunJobs(const Options& options) {
    if (options.ToStandardOutput && !options.Info && StandardOutputIsTerminal()) {
        WriteStandardError(
            "dravix-batch: -o - does not write a WAV file to a terminal\n"
            "Try 'dravix-batch --help' for more information.\n");
        return kExitUsage;
    }
    // -o NAME.wav names the one input's WAV file, unless NAME.wav is a
    // folder that exists.
    Options run = options;
    if (!run.ToStandardOutput && !run.Info && HasWavExtension(run.OutputDir) && !IsFolder(run.OutputDir)) {
        run.OutputFile = run.OutputDir;
        if (run.Inputs.size() != 1) {
            WriteStandardError("dravix-batch: -o " + run.OutputFile +
                               " names one WAV file: give exactly one input (or -o a folder)\n"
                               "Try 'dravix-batch --help' for more information.\n");
            return kExitUsage;
        }
    }
    const std::vector<Job> jobs = PlanJobs(run);
    if ((run.ToStandardOutput || !run.OutputFile.empty()) && !run.Info && jobs.size() != 1) {
        const std::string what = run.ToStandardOutput ? "-o - writes one WAV to standard output"
                                                      : "-o " + run.OutputFile + " names one WAV file";
        WriteStandardError("dravix-batch: " + what + ", but " + run.Inputs[0] + " holds " +
                           std::to_string(jobs.size()) +
                           " ACM files\nTry 'dravix-batch --help' for more information.\n");
        return kExitUsage;
    }
    if (run.Info) return PrintInfo(run, jobs);
    return RunConversions(run, jobs);
}

}  // namespace

void ReportFailure(const char* message) noexcept {
    // In pieces, so that the report of a failed allocation needs none.
    WriteStandardError("dravix-batch: ");
    WriteStandardError(message);
    WriteStandardError("\n");
}

int RunBatch(const std::vector<std::string>& arguments) {
    Options options;
    try {
        options = ParseOptions(arguments);
    } catch (const UsageError& error) {
        WriteStandardError("dravix-batch: " + error.Message + "\nTry 'dravix-batch --help' for more information.\n");
        return kExitUsage;
    }
    if (options.Help) {
        const std::string text = HelpText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? kExitConverted : kExitSomeFailed;
    }
    if (options.Version) {
        const std::string text = "dravix-batch " + std::string(kDravixVersion) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? kExitConverted : kExitSomeFailed;
    }
    try {
        return RunJobs(options);
    } catch (const std::bad_alloc&) {
        ReportFailure(kOutOfMemoryMessage);
    } catch (const std::exception& error) {
        ReportFailure(error.what());
    }
    return kExitSomeFailed;
}

}  // namespace dravix::batch
