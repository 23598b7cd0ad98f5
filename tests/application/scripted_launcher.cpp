// The scripted bootstrap of the sandbox test: the bootstrap's own run sequence with scripted
// stages that always find the bootstrap outdated, so that it hands over to the updater of its
// bundle and relaunches on success.
#include "application/BootstrapMain.h"
#include "scripted_stages.h"

int main(int argc, char** argv) {
    ScriptedStages stages;
    stages.script.updateBootstrap = true;
    return bootstrapMain(argc, argv, stages);
}
