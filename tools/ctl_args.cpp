// ctl_args.cpp: lyrctl's command line.
#include "tools/ctl_args.h"

#include "tools/cli_args.h"

namespace lyr::tools {

// Sorts the words of a command line into three stores: option values by name, bare flags, and
// operands in their order. Parse fills the stores and the const lookups read them, so it must run
// first. Values stay text until Number checks one against the range its caller gives; an absent
// option yields the caller's default.
bool CtlArgs::Parse(int argc, char** argv, int first, const std::vector<OptSpec>& spec, std::string* err) {
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            operands_.push_back(arg);
            continue;
        }
        const OptSpec* found = nullptr;
        for (const OptSpec& s : spec)
            if (arg == s.name) found = &s;
        if (found == nullptr) {
            *err = "lyrctl: " + arg + ": unknown option (see lyrctl --help)";
            return false;
        }
        if (!found->hasValue) {
            flags_.insert(arg);
            continue;
        }
        if (i + 1 >= argc) {
            *err = "lyrctl: " + arg + ": needs a value";
            return false;
        }
        // The next word is taken whatever it looks like: "--bursts --check" makes "--check" the
        // value of --bursts. A repeated option keeps its last value.
        values_[arg] = argv[++i];
    }
    return true;
}

bool CtlArgs::Number(const std::string& name, uint64_t lo, uint64_t hi, uint64_t def, uint64_t* out,
                     std::string* err) const {
    auto it = values_.find(name);
    // The default is stored as given, without a check against [lo, hi].
    if (it == values_.end()) {
        *out = def;
        return true;
    }
    if (!ParseNumber(it->second, lo, hi, out)) {
        *err = "lyrctl: " + name + ": '" + it->second + "' is not a number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
        return false;
    }
    return true;
}

std::string CtlArgs::Text(const std::string& name, const std::string& def) const {
    auto it = values_.find(name);
    return it == values_.end() ? def : it->second;
}

}  // namespace lyr::tools
