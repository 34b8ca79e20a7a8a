// The box of a drop-down menu. Closed, it gives the focus back to its button, unless the chosen
// entry has put the focus somewhere (a panel, editor or guard that opened): that stays.
import * as React from "react";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { keepPlacedFocus } from "./focusReturn";

export const MenuContent = React.forwardRef<HTMLDivElement, DropdownMenu.DropdownMenuContentProps>(function MenuContent(props, ref) {
  return <DropdownMenu.Content ref={ref} onCloseAutoFocus={keepPlacedFocus} {...props} />;
});
