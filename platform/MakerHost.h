// The maker's web host: the build's default, or KESTRANO_HOST ("host" or "host:port").
#pragma once

#include <QString>

namespace kestrano {

QString MakerHost();

}  // namespace kestrano
