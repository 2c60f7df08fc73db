// ctl_args.cpp: lyrctl's command line.
#include "tools/ctl_args.h"

#include <getopt.h>

#include "tools/cli_args.h"

namespace lyr::tools {

bool CtlArgs::Parse(int argc, char** argv, int first, const std::vector<OptSpec>& spec, std::string* err) {
    // getopt_long over the command's own words: argv[first - 1] (the command)
    // stands where a program name would.
    std::vector<option> longs;
    for (size_t i = 0; i < spec.size(); ++i)
        longs.push_back(option{spec[i].name + 2, spec[i].hasValue ? required_argument : no_argument, nullptr,
                               static_cast<int>(1000 + i)});
    longs.push_back(option{"help", no_argument, nullptr, 'h'});
    longs.push_back(option{nullptr, 0, nullptr, 0});
    std::vector<char*> words(argv + first - 1, argv + argc);
    words.push_back(nullptr);
    int count = argc - first + 1;
    opterr = 0;
    optind = 0;
    for (;;) {
        // Operands may stand between options; "--" ends the options.
        int c = getopt_long(count, words.data(), ":h", longs.data(), nullptr);
        if (c == -1) break;
        std::string seen = words[optind - 1] != nullptr ? words[optind - 1] : "?";
        if (seen.rfind("--", 0) == 0 && seen.find('=') != std::string::npos) seen = seen.substr(0, seen.find('='));
        if (c == 'h') {
            help_ = true;
            continue;
        }
        if (c == ':') {
            *err = "lyrctl: " + (optopt >= 1000 ? std::string(spec[optopt - 1000].name) : seen) + ": needs a value";
            return false;
        }
        if (c == '?') {
            if (optopt >= 1000) {
                *err = "lyrctl: " + std::string(spec[optopt - 1000].name) + ": takes no value";
            } else {
                std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : seen;
                *err = "lyrctl: " + name + ": unknown option (see lyrctl " + std::string(argv[first - 1]) + " --help)";
            }
            return false;
        }
        const OptSpec& s = spec[c - 1000];
        if (s.hasValue) {
            values_[s.name] = optarg != nullptr ? optarg : "";
        } else {
            flags_.insert(s.name);
        }
    }
    for (int i = optind; i < count; ++i) operands_.push_back(words[i]);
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
