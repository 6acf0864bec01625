#include "sys/linux/rp_filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "sys/linux/fs_read.hpp"
#include "sys/linux/regular_file.hpp"
#include "sys/linux/rp_filter_record.hpp"

namespace qm::sys::linux {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::sys::linux::rp_filter";

using rp_filter::Record;

// Creates or truncates the file and writes the one byte.
Status write_byte(const std::filesystem::path& path, char value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_os();
    ssize_t n;
    do {
        n = ::write(fd, &value, 1);
    } while (n < 0 && errno == EINTR);
    Status result;
    if (n < 0) result = Error::last_os();
    else if (n == 0) result = Error(ErrorKind::WriteZero, "failed to write whole buffer");
    ::close(fd);
    return result;
}

bool reads(const std::filesystem::path& file, std::string_view value) {
    auto text = read_file(file);
    return text && trim_ascii(*text) == value;
}

std::filesystem::path temporary_of(const std::filesystem::path& record) {
    auto tmp = record;
    tmp += ".tmp";
    return tmp;
}

}  // namespace

Result<LooseRpFilter> LooseRpFilter::apply() { return apply(kConf, rp_filter::record_path()); }

Result<LooseRpFilter> LooseRpFilter::apply(const std::filesystem::path& conf,
                                           const std::optional<std::filesystem::path>& record) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(conf, ec);
    if (ec) return Error::from(ec);

    // First find the filters in strict mode, so that they can be recorded
    // before any of them changes. Unreadable files and any value but strict
    // mode are left alone.
    std::vector<std::string> strict;
    const fs::directory_iterator end;
    while (it != end) {
        if (reads(it->path() / "rp_filter", "1")) strict.push_back(it->path().filename().string());
        it.increment(ec);
        if (ec) return Error::from(ec);
    }

    // Going out of scope on an error restores what was switched so far.
    LooseRpFilter change;
    if (strict.empty()) return change;
    if (record) {
        Record made = Record::of_this_process();
        made.entries = strict;
        auto text = made.to_text();
        if (auto written = replace_file(*record, temporary_of(*record), text); written) {
            change.record_ = *record;
            change.record_text_ = std::move(text);
        } else {
            QM_WARN(kTarget, "couldn't record the reverse-path filter change in \"{}\": {}", record->string(),
                    written.error().text);
        }
    }
    for (const auto& name : strict) {
        auto file = conf / name / "rp_filter";
        if (auto written = write_byte(file, '2'); !written) return std::move(written).error();
        change.paths_.push_back(std::move(file));
    }

    QM_INFO(kTarget, "loosened reverse-path filtering on {} entries", change.paths_.size());
    return change;
}

size_t LooseRpFilter::restore_left_over() {
    auto record = rp_filter::record_path();
    return record ? restore_left_over(*record, kConf) : 0;
}

size_t LooseRpFilter::restore_left_over(const std::filesystem::path& record, const std::filesystem::path& conf) {
    // In a shared temporary folder anyone may have put something at the
    // name: only this user's own record is believed.
    auto found = read_regular_file(record, rp_filter::kMaxRecordBytes, Links::Refuse);
    if (found.outcome != FileRead::Outcome::Read || found.owner != ::geteuid()) return 0;
    auto left = Record::parse(found.bytes);
    if (!left) return 0;
    // A boot has passed since: the filters are as the system set them.
    if (!left->this_boot()) {
        ::unlink(record.c_str());
        return 0;
    }
    // Its maker still holds the change and will restore it.
    if (left->maker_running()) return 0;

    size_t restored = 0;
    for (const auto& name : left->entries) {
        auto file = conf / name / "rp_filter";
        // A filter set otherwise since the crash is someone else's choice.
        if (reads(file, "2") && write_byte(file, '1')) ++restored;
    }
    ::unlink(record.c_str());
    if (restored > 0) {
        QM_INFO(kTarget, "restored reverse-path filtering on {} entries left loosened by an earlier run", restored);
    }
    return restored;
}

LooseRpFilter::LooseRpFilter(LooseRpFilter&& other) noexcept
    : paths_(std::exchange(other.paths_, {})),
      record_(std::exchange(other.record_, std::nullopt)),
      record_text_(std::exchange(other.record_text_, {})) {}

LooseRpFilter& LooseRpFilter::operator=(LooseRpFilter&& other) noexcept {
    if (this != &other) {
        restore();
        paths_ = std::exchange(other.paths_, {});
        record_ = std::exchange(other.record_, std::nullopt);
        record_text_ = std::exchange(other.record_text_, {});
    }
    return *this;
}

LooseRpFilter::~LooseRpFilter() { restore(); }

void LooseRpFilter::restore() noexcept {
    for (const auto& path : paths_) (void)write_byte(path, '1');
    paths_.clear();
    // The record goes only while it is still this change's own.
    if (record_) {
        auto found = read_regular_file(*record_, rp_filter::kMaxRecordBytes, Links::Refuse);
        if (found.outcome == FileRead::Outcome::Read && found.bytes == record_text_) ::unlink(record_->c_str());
        record_.reset();
    }
}

}  // namespace qm::sys::linux
