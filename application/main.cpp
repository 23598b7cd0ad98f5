// tesselon-launcher: the bootstrap the player starts (BootstrapMain.h), with the real stages.
#include "application/BootstrapMain.h"
#include "application/ProductStages.h"

int main(int argc, char** argv) {
    ProductStages stages;
    return bootstrapMain(argc, argv, stages);
}
