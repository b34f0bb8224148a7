// The patterns by which the identity members find their texts in a reply
// (Perl syntax, default options). Each is compiled on its first use and then
// shared by every monitor; the result is always the whole match. Internal to
// the library.
#pragma once

#include <boost/regex.hpp>

namespace opm {
namespace identity {

// Two tokens of capitals and digits joined by one blank, behind "Model : ".
const boost::regex& modelPattern();
// One token of capitals and digits, behind "SerialNumber : ".
const boost::regex& serialPattern();
// The first capital H and everything after it, line ends included.
const boost::regex& revisionPattern();

}  // namespace identity
}  // namespace opm
