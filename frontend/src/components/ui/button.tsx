import * as React from "react";
import { Slot } from "@radix-ui/react-slot";
import { cva, type VariantProps } from "class-variance-authority";
import { cn } from "./cn";

export const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-sm border border-transparent font-normal transition-colors duration-150 focus-visible:outline-none focus-visible:border-focus aria-disabled:pointer-events-none aria-disabled:opacity-60 data-[loading=true]:opacity-50",
  {
    variants: {
      variant: {
        // Disabled, it loses its colour: a dimmed primary still reads as the action to take.
        default: "bg-primary text-primary-foreground hover:bg-[#1177bb] aria-disabled:bg-muted aria-disabled:text-muted-foreground",
        destructive: "bg-destructive text-destructive-foreground hover:bg-destructive/90",
        outline: "border-border bg-background hover:bg-accent hover:text-accent-foreground",
        secondary: "bg-secondary text-secondary-foreground hover:bg-hover",
        ghost: "bg-transparent text-foreground hover:bg-hover",
        link: "text-primary underline-offset-4 hover:underline",
      },
      size: {
        xs: "h-6 px-2 text-xs",
        sm: "h-7 px-2 text-xs",
        default: "h-8 px-3 text-sm",
        lg: "h-10 px-4 text-base",
        icon: "h-8 w-8 p-0",
      },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

export interface ButtonProps
  extends React.ButtonHTMLAttributes<HTMLButtonElement>,
    VariantProps<typeof buttonVariants> {
  asChild?: boolean;
}

/**
 * A disabled button stays focusable: it is marked `aria-disabled` and refuses to act, rather
 * than taking the native `disabled`, which would throw the focus to the page body the moment an
 * operation the user started from it disables it (Commit, Push, ...). The keyboard user keeps
 * their place, and Tab goes on from there when the operation ends.
 */
export const Button = React.forwardRef<HTMLButtonElement, ButtonProps>(
  ({ className, variant, size, asChild = false, disabled, onClick, ...props }, ref) => {
    const Comp = asChild ? Slot : "button";
    const refuse = (e: React.MouseEvent<HTMLButtonElement>) => {
      // Enter and Space arrive as clicks too; a refused click also submits no form.
      e.preventDefault();
      e.stopPropagation();
    };
    return (
      <Comp
        ref={ref}
        className={cn(buttonVariants({ variant, size }), className)}
        {...props}
        aria-disabled={disabled ? true : props["aria-disabled"]}
        onClick={disabled ? refuse : onClick}
      />
    );
  },
);
Button.displayName = "Button";
