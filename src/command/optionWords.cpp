// The arguments of a subcommand one at a time, split as every vort
// subcommand takes them (see command.h).
#include "command.h"

namespace NCommand {

COptionWords::COptionWords(const std::vector<std::string>& arguments) : mArguments(arguments) {}

bool COptionWords::next() {
  // The increment steps past the current word, including a value takeValue() took, because that
  // call leaves mIndex on the value.
  for (++mIndex; mIndex < mArguments.size(); ++mIndex) {
    const std::string& argument = mArguments[mIndex];
    mHasValue = false;
    mValue.clear();
    if (mEnded || argument.size() < 2 || argument[0] != '-') {
      mOption = false;
      mName = argument;
      return true;
    }
    if (argument == "--") {
      mEnded = true;
      continue;
    }
    mOption = true;
    mName = argument;
    const std::size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      mName = argument.substr(0, equals);
      mValue = argument.substr(equals + 1);
      mHasValue = true;
    } else if (argument.compare(0, 2, "-o") == 0 && argument.size() > 2) {
      mName = "-o";
      mValue = argument.substr(2);
      mHasValue = true;
    }
    return true;
  }
  return false;
}

std::string COptionWords::takeValue() {
  // An attached value is returned even when empty, as in "--output=". Otherwise the next argument
  // is consumed whatever it looks like, even with a leading dash.
  if (mHasValue) return mValue;
  if (mIndex + 1 >= mArguments.size()) throw EUsage(mName + " needs a value");
  return mArguments[++mIndex];
}

void COptionWords::noValue() const {
  if (mHasValue) throw EUsage(mName + " takes no value");
}

}  // namespace NCommand
