#include "app/persist.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace qm::app::persist {

namespace {

// Builds the document tree from nlohmann's SAX events. Containers deeper
// than the limit are not stored; only their nesting is followed.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

    std::optional<Node> take() {
        if (!done_) return std::nullopt;
        return std::move(root_);
    }

    bool null() override { return scalar(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return scalar(std::move(n));
    }
    // nlohmann reports a number as signed only when it was written with a
    // minus sign; an unsigned one too large for 64 bits arrives as a float.
    bool number_integer(number_integer_t) override {
        Node n;
        n.kind = Node::Kind::Negative;
        return scalar(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.number = v;
        return scalar(std::move(n));
    }
    bool number_float(number_float_t, const string_t&) override {
        Node n;
        n.kind = Node::Kind::Float;
        return scalar(std::move(n));
    }
    bool string(string_t& v) override {
        if (skip_) return true;
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return scalar(std::move(n));
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (!skip_) key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    Node* place(Node&& n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            done_ = true;
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Object) {
            parent.members.emplace_back(std::move(key_), std::move(n));
            key_.clear();
            return &parent.members.back().second;
        }
        parent.items.push_back(std::move(n));
        return &parent.items.back();
    }

    bool scalar(Node&& n) {
        if (skip_) return true;
        place(std::move(n));
        return true;
    }

    bool open(Node::Kind kind) {
        if (skip_) {
            ++skip_;
            return true;
        }
        Node n;
        if (stack_.size() >= max_depth_) {
            n.kind = Node::Kind::Deep;
            place(std::move(n));
            skip_ = 1;
            return true;
        }
        n.kind = kind;
        // Only the newest child of each open container is on the stack, so a
        // sibling added later never moves a node the stack points at.
        stack_.push_back(place(std::move(n)));
        done_ = false;
        return true;
    }

    bool close() {
        if (skip_) {
            --skip_;
            if (!skip_ && stack_.empty()) done_ = true;
            return true;
        }
        stack_.pop_back();
        if (stack_.empty()) done_ = true;
        return true;
    }

    size_t max_depth_;
    Node root_;
    bool done_ = false;
    std::vector<Node*> stack_;
    std::string key_;
    size_t skip_ = 0;
};

}  // namespace

std::optional<Node> parse(std::string_view text, size_t max_depth) {
    // nlohmann skips a UTF-8 byte-order mark; a file that starts with one is
    // not plain JSON and is refused here.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Builder b(max_depth);
    try {
        bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
        if (!ok) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return b.take();
}

std::string quote(std::string_view raw) {
    std::string text = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace qm::app::persist
