// The device channel's seam in the test build: the black-box node model.
#include "bbox_seam.h"
#include "qlom_bbox/qlom_bbox.h"

namespace {
const BboxSeam kSeam{qlomOpen, qlomClose, qlomIoctl, qlomEpollCreate, qlomEpollCtl, qlomEpollWait};
} // namespace

const BboxSeam &BboxDeviceSeam() { return kSeam; }
