#pragma once
#include <linux/cpumask.h>
#include <linux/numa.h>
