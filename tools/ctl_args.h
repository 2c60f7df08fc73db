// ctl_args.h: lyrctl's command line: a command, its options and operands.
#ifndef LYR_TOOLS_CTL_ARGS_H
#define LYR_TOOLS_CTL_ARGS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lyr::tools {

struct OptSpec {
    const char* name;  // "--bursts"
    bool hasValue;
};

class CtlArgs {
public:
    // Reads argv[first..argc) against `spec` and --help, as getopt_long
    // does: --opt VALUE, --opt=VALUE, operands anywhere, "--" ending the
    // options. argv[first - 1] is the command. False with a one-line `err`
    // naming the option for an unknown option or a missing value.
    bool Parse(int argc, char** argv, int first, const std::vector<OptSpec>& spec, std::string* err);

    bool Has(const std::string& name) const { return flags_.count(name) != 0 || values_.count(name) != 0; }
    const std::vector<std::string>& operands() const { return operands_; }
    // Whether --help (or -h) was given.
    bool help() const { return help_; }
    // The option's value as a number within [lo, hi], `def` when absent.
    // False with `err` naming the option for anything else.
    bool Number(const std::string& name, uint64_t lo, uint64_t hi, uint64_t def, uint64_t* out, std::string* err) const;
    // The option's text, `def` when absent.
    std::string Text(const std::string& name, const std::string& def) const;

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> operands_;
    bool help_ = false;
};

}  // namespace lyr::tools

#endif  // LYR_TOOLS_CTL_ARGS_H
