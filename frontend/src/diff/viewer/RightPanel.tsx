// The right-hand column: the "Diff" tab, the terminal button and the diff pane.
import { TerminalSquare } from "lucide-react";
import { useToastAreaRef } from "@/components/notifications/toastArea";
import { openTerminal } from "@/components/palette/paletteActions";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { DiffPanel } from "./DiffPanel";
import { useDiffPresentation } from "./useDiffPresentation";

export function RightPanel() {
  const presentation = useDiffPresentation();
  const toastArea = useToastAreaRef();
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-[35px] shrink-0 items-center justify-between border-b border-border px-2" role="tablist">
        <button type="button" role="tab" aria-selected="true" className="border-b-2 border-primary px-2 py-1 text-sm">
          Diff
        </button>
        <Tooltip>
          <TooltipTrigger asChild>
            <button
              type="button"
              className="flex items-center gap-1 rounded px-2 py-1 text-xs text-muted-foreground hover:bg-hover"
              onClick={() => void openTerminal()}
            >
              <TerminalSquare className="h-4 w-4" aria-hidden />
              Terminal
            </button>
          </TooltipTrigger>
          <TooltipContent>Open external terminal (Ctrl+')</TooltipContent>
        </Tooltip>
      </div>
      <div ref={toastArea} data-toast-area className="min-h-0 flex-1">
        <DiffPanel presentation={presentation} />
      </div>
    </div>
  );
}
