  #  include "devlib/COrx2Card.h"  // a class of the library
